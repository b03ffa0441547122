#include "host_core/simctl_command_executor.h"

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "host_core/simctl_test_support.h"
#include "support/run_sync.h"

namespace tessaran::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class SimctlCommandExecutorTest : public SimctlStandIn {
 protected:
  SimctlCommandExecutor executor(ProcessRunFunction run) {
    // Some rows run the real stand-in: a loaded machine with sanitizers can take
    // seconds to start it, and no row waits for a real time-out.
    return SimctlCommandExecutor{.timeout = 30s,
                                 .developerDir = developerDir().string(),
                                 .blockingExecutor = blocking_.get_executor(),
                                 .runProcess = std::move(run)};
  }

  // Plans a push without running it. The contents must be something the builder accepts; "[1]"
  // gets past it and is refused only by simctl.
  SimctlInvocation pushTo(const std::string& udid, std::string contents = R"({"aps":{"alert":"hi"}})") {
    SimctlCommandBuilder builder{.temporaryFolder = folder_.string()};
    auto plan = builder.plan(
        CommandEnvelope{.udid = udid, .payload = CommandPayload::pushNotification({"com.example.app", contents})},
        std::nullopt);
    return plan->invocations.at(0);
  }

  // Empty when the run succeeded, which is how a table row expects success. An exception of
  // another type passes through and fails the test.
  static std::optional<SimctlCommandError> failureOf(const SimctlCommandExecutor& executor,
                                                     SimctlInvocation invocation) {
    return thrownBy<SimctlCommandError>([&] { runSync(executor.run(std::move(invocation))); });
  }
};

TEST_F(SimctlCommandExecutorTest, RunsTheExactLineWithDeveloperDir) {
  auto udid = create("Phone");
  boot(udid);
  // The executor is a temporary that lives only to the end of this statement, so the run has to be
  // finished by runSync within it.
  runSync(executor(standInRun()).run(SimctlInvocation{.udid = udid, .arguments = {"simctl", "io", udid, "button", "home"}}));
  auto entries = journalOf("io");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(argumentsOf(entries[0]), ElementsAre("io", udid, "button", "home"));
  EXPECT_EQ(entries[0].at("developerDir"), developerDir().string());
}

TEST_F(SimctlCommandExecutorTest, PushPayloadExistsWhileSimctlRunsAndIsGoneAfterwards) {
  auto udid = create("Phone");
  boot(udid);
  auto push = pushTo(udid);
  runSync(executor(standInRun()).run(push));  // the stand-in reads the file, or fails
  auto entries = journalOf("push");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(argumentsOf(entries[0]), ElementsAre("push", udid, "com.example.app", push.temporaryFile->path));
  EXPECT_FALSE(std::filesystem::exists(push.temporaryFile->path));

  // simctl refuses a payload that is not a dictionary: the file goes all the same.
  auto refused = pushTo(udid, "[1]");
  auto error = failureOf(executor(standInRun()), refused);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->errorCase(), SimctlCommandError::Case::processFailed);
  EXPECT_THAT(error->text(), ::testing::HasSubstr("expected a dictionary"));
  EXPECT_FALSE(std::filesystem::exists(refused.temporaryFile->path));
}

TEST_F(SimctlCommandExecutorTest, TemporaryFileIsPrivateAndRemovedWhateverTheOutcome) {
  auto udid = "5C3D5B2E-7F21-4A57-9B3C-2D1E0F9A8B7C";
  for (const auto& result : {HostProcessResult{.status = 0}, HostProcessResult{.status = 1},
                             HostProcessResult{.status = 15, .timedOut = true}}) {
    auto push = pushTo(udid);
    FakeRun run({result});
    std::optional<std::string> seen;
    mode_t mode = 0;
    // The hook runs while the fake child does, the only time the file can be seen. If it is never
    // called, seen stays empty, and if stat fails, mode stays 0, so the checks below fail instead
    // of passing unnoticed.
    run.onRun([&](const HostProcessRunner&) {
      seen = readFile(push.temporaryFile->path);
      struct stat info {};
      if (::stat(push.temporaryFile->path.c_str(), &info) == 0) mode = info.st_mode & 0777;
    });
    // Only the file matters here, so results that make run throw are let through to the same
    // checks.
    try {
      runSync(executor(run.function()).run(push));
    } catch (const SimctlCommandError&) {
    }
    EXPECT_EQ(seen, R"({"aps":{"alert":"hi"}})");
    EXPECT_EQ(mode, 0600u);
    EXPECT_FALSE(std::filesystem::exists(push.temporaryFile->path));
  }
}

TEST_F(SimctlCommandExecutorTest, UnwritableTemporaryFileLaunchesNothing) {
  auto push = pushTo("5C3D5B2E-7F21-4A57-9B3C-2D1E0F9A8B7C");
  // The parent folder does not exist, so the write fails. The empty list of runners shows that the
  // file is written before the launch.
  push.temporaryFile->path = (folder_ / "missing-folder/push.apns").string();
  FakeRun run;
  EXPECT_THROW(runSync(executor(run.function()).run(push)), std::system_error);
  EXPECT_TRUE(run.runners().empty());
}

struct ExitCase {
  const char* name;
  HostProcessResult result;
  std::optional<SimctlCommandError> expected;
};

TEST_F(SimctlCommandExecutorTest, ExitStatusBecomesTheOutcome) {
  // Standard output is not used as a reason: SilentFailure prints "ignored" and still reports
  // "unknown error". In the Failure row the closing line feed comes out as "?". TimedOut has
  // status 0, so the flag has to outrank the status.
  for (const auto& c : std::vector<ExitCase>{
           {"Success", {.stdout = "lots of output", .status = 0}, std::nullopt},
           {"SilentFailure", {.stdout = "ignored", .status = 1}, SimctlCommandError::processFailed(1, "unknown error")},
           {"Failure", {.stderr = "Invalid device: X\n", .status = 148},
            SimctlCommandError::processFailed(148, "Invalid device: X?")},
           {"TimedOut", {.status = 0, .timedOut = true}, SimctlCommandError(SimctlCommandError::Case::processTimedOut)},
       }) {
    FakeRun run({c.result});
    auto line = SimctlInvocation{.udid = "U", .arguments = {"simctl", "io", "U", "shake"}};
    EXPECT_EQ(failureOf(executor(run.function()), line), c.expected) << c.name;
  }
  EXPECT_STREQ(SimctlCommandError::processFailed(1, "unknown error").what(), "unknown error");
}

TEST_F(SimctlCommandExecutorTest, AnInvocationsOwnTimeOutWins) {
  // The default FakeRun answers every run with status 0, so both runs below succeed.
  FakeRun run;
  auto simctl = executor(run.function());
  runSync(simctl.run(SimctlInvocation{.arguments = {"simctl", "install", "U", "/a.app"}, .timeout = 45s}));
  runSync(simctl.run(SimctlInvocation{.arguments = {"simctl", "io", "U", "shake"}}));
  auto runners = run.runners();
  ASSERT_EQ(runners.size(), 2u);
  EXPECT_EQ(runners[0].timeout, 45.0);
  // This invocation names no time-out and gets the executor's own 30s.
  EXPECT_EQ(runners[1].timeout, 30.0);
  EXPECT_EQ(runners[1].executablePath, "/usr/bin/xcrun");
  EXPECT_THAT(runners[1].arguments, ElementsAre("simctl", "io", "U", "shake"));
  EXPECT_EQ(runners[1].environment->at("DEVELOPER_DIR"), developerDir().string());
}

}  // namespace
}  // namespace tessaran::testing
