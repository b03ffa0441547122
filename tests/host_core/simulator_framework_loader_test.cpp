#include "host_core/simulator_framework_loader.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "host_core/host_environment_error.h"
#include "host_core/process_runner.h"
#include "simulator/standin_fixture.h"

namespace tessaran::testing {
namespace {

using ::testing::HasSubstr;

// Returns "no failure" when the preflight passes, so an unexpected success shows up as a text that
// does not match.
std::string preflightFailure(const HostFBSimulatorControlFrameworks::Environment& environment) {
  try {
    HostFBSimulatorControlFrameworks::preflight(environment);
  } catch (const HostEnvironmentError& error) {
    EXPECT_EQ(error.errorCase(), HostEnvironmentError::Case::simulatorFrameworksUnavailable);
    return error.what();
  }
  return "no failure";
}

TEST(SimulatorFrameworkLoader, PreflightTextsNameTheDirectoryTried) {
  // The directory appears twice because the loader's message already names it and failureText adds
  // it again in brackets.
  const std::string unset =
      "FBSimulatorControl could not load required simulator tooling: FBSimulatorControl could not resolve an Xcode "
      "developer directory from DEVELOPER_DIR=unset (DEVELOPER_DIR=unset)";
  EXPECT_EQ(preflightFailure({}), unset);
  // Blanks are no directory; the process's own DEVELOPER_DIR is never consulted instead.
  EXPECT_EQ(preflightFailure({{"DEVELOPER_DIR", " \t\n"}}), unset);
  // The blanks around the path are trimmed before it is tried and before it is shown.
  EXPECT_EQ(preflightFailure({{"DEVELOPER_DIR", "  /no/such/Developer\n"}}),
            "FBSimulatorControl could not load required simulator tooling: FBSimulatorControl could not resolve an "
            "Xcode developer directory from DEVELOPER_DIR=/no/such/Developer (DEVELOPER_DIR=/no/such/Developer)");
}

TEST(SimulatorFrameworkLoader, FailureTextKeepsOnlyAMessageThatSaysSomething) {
  using Result = TSHFBSimulatorControlLoadResult;
  struct Case {
    const char* name;
    std::optional<std::string> directory;
    Result result;
    std::string text;
  };
  // A message is trimmed and followed by the directory in brackets. A blank message counts as
  // none, and the directory then stands alone without brackets.
  const Case cases[] = {
      {"message and directory", "/Dev", Result::failedResultWithMessage(" why \n"), "why (DEVELOPER_DIR=/Dev)"},
      {"message, no directory", std::nullopt, Result::failedResultWithMessage("why"), "why (DEVELOPER_DIR=unset)"},
      {"blank message", "/Dev", Result::failedResultWithMessage(" \n "), "DEVELOPER_DIR=/Dev"},
      {"no message, no directory", std::nullopt, Result(false, std::nullopt), "DEVELOPER_DIR=unset"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(HostFBSimulatorControlFrameworks::failureText(testCase.directory, testCase.result), testCase.text);
  }
}

// Has an empty what(), which makes the guard fall back to "no exception reason".
struct WithoutReason : std::exception {
  const char* what() const noexcept override { return ""; }
};

TEST(SimulatorFrameworkLoader, TheGuardTurnsEveryExceptionIntoAFailedResult) {
  using Loader = TSHFBSimulatorControlSafeLoader;
  EXPECT_EQ(Loader::raiseAndCatchTestException(),
            TSHFBSimulatorControlLoadResult::failedResultWithMessage(
                "tessaran::NSInternalInconsistencyException: Tessaran safe-loader exception test"));
  auto noReason = Loader::guarded([]() -> TSHFBSimulatorControlLoadResult { throw WithoutReason(); });
  EXPECT_FALSE(noReason.isLoaded());
  // Only a part is compared because the type sits in an unnamed namespace, which the printed type
  // name may show in front of it.
  EXPECT_THAT(noReason.message().value_or(""), HasSubstr("WithoutReason: no exception reason"));
  // An int has no what() to ask, yet the result still names the type that was thrown.
  auto notAnException = Loader::guarded([]() -> TSHFBSimulatorControlLoadResult { throw 42; });
  EXPECT_EQ(notAnException.message(), "int: no exception reason");
  EXPECT_TRUE(Loader::guarded([] { return TSHFBSimulatorControlLoadResult::loadedResult(); }).isLoaded());
}

class SimulatorFrameworkLoaderStandIn : public StandInToolchain {};

TEST_F(SimulatorFrameworkLoaderStandIn, LoadsFromTheStandInsDeveloperDirectory) {
  // The added line feed has to be trimmed, or the directory would not resolve.
  EXPECT_NO_THROW(HostFBSimulatorControlFrameworks::preflight({{"DEVELOPER_DIR", developerDir().string() + "\n"}}));
  // Loaded once, still only from a directory that resolves.
  EXPECT_THAT(preflightFailure({}), HasSubstr("DEVELOPER_DIR=unset"));
  EXPECT_TRUE(TSHFBSimulatorControlSafeLoader::loadPrivateFrameworksWithDeveloperDirectory(developerDir().string()).isLoaded());
}

// The loader once overwrote DEVELOPER_DIR; with preflights on many threads
// beside threads that read the environment to start children, that raced.
// Now nothing but start-up writes it.
TEST_F(SimulatorFrameworkLoaderStandIn, PreflightsOnManyThreadsLeaveTheEnvironmentAlone) {
  const auto before = currentEnvironment();
  // A directory that resolves, one this test never creates and two blank ones, so that successes
  // and failures overlap.
  const std::vector<std::string> directories{developerDir().string(), (folder_ / "elsewhere").string(), " ", ""};
  std::atomic<int> launchesDone{0};
  std::vector<std::thread> threads;
  for (int index = 0; index < 8; ++index) {
    threads.emplace_back([&, index] {
      for (int round = 0; round < 50; ++round) {
        // Each thread starts at another entry and moves on every round: thread 1 begins with entry
        // 1 and is back at entry 0 in round 3.
        const auto& directory = directories[static_cast<std::size_t>(index + round) % directories.size()];
        try {
          HostFBSimulatorControlFrameworks::preflight({{"DEVELOPER_DIR", directory}});
        } catch (const HostEnvironmentError&) {
        }
      }
    });
  }
  for (int index = 0; index < 2; ++index) {
    // These threads copy the environment and start children while the preflights run.
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        auto result = HostProcessRunner{.executablePath = "/bin/true", .environment = currentEnvironment(), .timeout = 10}.run();
        if (result.status == 0) ++launchesDone;
      }
    });
  }
  // The threads hold references to the locals above, so they must end before those go away and
  // before the counter is checked.
  for (auto& thread : threads) thread.join();
  // Two threads with five launches each, and every launch must have succeeded.
  EXPECT_EQ(launchesDone.load(), 10);
  EXPECT_EQ(currentEnvironment(), before);
}

}  // namespace
}  // namespace tessaran::testing
