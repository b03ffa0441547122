/*
 * Covers SimctlRunner's device listing and shutdown, and the environment it gives its children.
 * Tests that depend on how simctl behaves use standIn() and check the journal and the device set,
 * while those that need a particular exit use a FakeRun. The outcome tests fix the order in which
 * a result is judged: the time-out first, then the exit status, and the printed list only after a
 * success.
 */
#include "host_core/simctl_runner.h"

#include <gmock/gmock.h>

#include "base/json/json_errors.h"
#include "host_core/simctl_test_support.h"
#include "support/run_sync.h"

namespace tessaran::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

class SimctlRunnerTest : public SimctlStandIn {
 protected:
  // The line feed added to the developer directory is there on purpose: the tests expect children
  // to see the path without it.
  SimctlRunner runner(ProcessRunFunction run) {
    return SimctlRunner{.timeout = 6s,
                        .developerDir = developerDir().string() + "\n",
                        .blockingExecutor = blocking_.get_executor(),
                        .runProcess = std::move(run)};
  }
  SimctlRunner standIn() { return runner(standInRun()); }

  // Returns a value even when nothing was thrown, so the caller's comparisons can go on. That
  // fallback equals the error the EmptySuccess row expects, so ADD_FAILURE is what marks the test
  // as failed, not the value.
  template <class Operation>
  HostServicesError failureOf(Operation operation) {
    auto error = thrownBy<HostServicesError>(operation);
    if (!error) ADD_FAILURE() << "no HostServicesError";
    return error.value_or(HostServicesError::invalidProcessOutput());
  }
};

TEST_F(SimctlRunnerTest, ListsTheDeviceSetWithTheTrimmedDeveloperDir) {
  auto booted = create("Phone A");
  auto idle = create("Phone B");
  boot(booted);
  auto list = runSync(standIn().listDevices());
  auto summaries = list.bootedTargetSummaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].udid, booted);
  EXPECT_EQ(summaries[0].name, "Phone A");
  std::size_t devices = 0;
  // Devices are grouped by runtime, so the total is the sum over the groups. It includes the idle
  // phone, which the booted summaries leave out.
  for (const auto& [runtime, group] : list.devices) devices += group.size();
  EXPECT_EQ(devices, 2u);

  auto entries = journalOf("list");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(argumentsOf(entries[0]), ElementsAre("list", "devices", "--json"));
  EXPECT_EQ(entries[0].at("developerDir"), developerDir().string());  // without the line break
}

TEST_F(SimctlRunnerTest, ShutsDownAndTakesAShutDownSimulatorAsDone) {
  auto udid = create("Phone");
  boot(udid);
  runSync(standIn().shutdown(udid));
  EXPECT_FALSE(set().isBooted(udid));
  // simctl refuses the second time ("current state: Shutdown"); for the caller that is done.
  runSync(standIn().shutdown(udid));
  auto entries = journalOf("shutdown");
  // Both requests reached simctl: the second one is sent and its refusal taken as success, not
  // skipped after a look at the state.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(argumentsOf(entries[0]), ElementsAre("shutdown", udid));
}

TEST_F(SimctlRunnerTest, UnknownSimulatorFailsWithTheToolsText) {
  // Has the form of a UDID, so it passes the runner's own check and the refusal comes from the
  // tool. A malformed one would end as invalidDevice.
  const std::string unknown = "ABCDEF01-2345-4678-89AB-CDEF01234567";
  auto error = failureOf([&] { runSync(standIn().shutdown(unknown)); });
  EXPECT_EQ(error.errorCase(), HostServicesError::Case::processFailed);
  EXPECT_EQ(error.status(), 148);
  EXPECT_EQ(error.text(), "Invalid device: " + unknown + "?");  // the line feed, made visible
  EXPECT_STREQ(error.what(), error.text().c_str());
}

TEST_F(SimctlRunnerTest, DeviceSelectorsNeverReachSimctl) {
  auto udid = create("Phone");
  boot(udid);
  // simctl itself understands "all" and "booted", so letting them through would shut down
  // simulators nobody named. The last entry has the right shape but ends in Z, which is not a
  // hexadecimal digit.
  for (const char* selector : {"all", "booted", "--help", "", "../x", "ABCDEF01-2345-4678-89AB-CDEF0123456Z"}) {
    auto error = failureOf([&] { runSync(standIn().shutdown(selector)); });
    EXPECT_EQ(error.errorCase(), HostServicesError::Case::invalidDevice) << selector;
  }
  EXPECT_TRUE(journalOf("shutdown").empty());
  EXPECT_TRUE(set().isBooted(udid));
  // Lower-case UDIDs are UDIDs too.
  EXPECT_TRUE(isSimulatorUDID("abcdef01-2345-4678-89ab-cdef01234567"));
}

// Each row of ListOutcomes has to fail, so expected is a plain error and not an optional.
struct Outcome {
  const char* name;
  HostProcessResult result;
  HostServicesError expected;
};

TEST_F(SimctlRunnerTest, ListOutcomes) {
  // The reason is standard error, then standard output, then "unknown error". In "  disk full\n"
  // the leading blanks go but the line feed stays visible as "?". A text of 300 characters is cut
  // to 240 and "..." is added.
  for (const auto& c : std::vector<Outcome>{
           {"TimedOutWhateverItPrinted", {.stdout = R"({"devices":{}})", .status = 0, .timedOut = true},
            HostServicesError::processTimedOut()},
           {"StandardErrorFirst", {.stdout = "out", .stderr = "  disk full\n", .status = 1},
            HostServicesError::processFailed(1, "disk full?")},
           {"StandardOutputWhenNoError", {.stdout = "only out", .status = 2},
            HostServicesError::processFailed(2, "only out")},
           {"NothingAtAll", {.status = 3}, HostServicesError::processFailed(3, "unknown error")},
           {"LongTextCut", {.stderr = std::string(300, 'e'), .status = 4},
            HostServicesError::processFailed(4, std::string(240, 'e') + "...")},
           {"EmptySuccess", {.status = 0}, HostServicesError::invalidProcessOutput()},
       }) {
    FakeRun run({c.result});
    EXPECT_EQ(failureOf([&] { runSync(runner(run.function()).listDevices()); }), c.expected) << c.name;
  }
  // Output that is present but not JSON is a DecodingError, which is no HostServicesError, so
  // failureOf could not catch it.
  FakeRun notJson({HostProcessResult{.stdout = "devices:", .status = 0}});
  EXPECT_THROW(runSync(runner(notJson.function()).listDevices()), json::DecodingError);
}

TEST_F(SimctlRunnerTest, ShutdownOutcomes) {
  const std::string udid = "ABCDEF01-2345-4678-89AB-CDEF01234567";
  // The state is matched without regard to case, and on standard output as well as standard error.
  FakeRun capitals({HostProcessResult{.stderr = "Unable to shutdown device in CURRENT STATE: SHUTDOWN", .status = 149}});
  EXPECT_NO_THROW(runSync(runner(capitals.function()).shutdown(udid)));
  FakeRun onStdout({HostProcessResult{.stdout = "current state: Shutdown", .status = 149}});
  EXPECT_NO_THROW(runSync(runner(onStdout.function()).shutdown(udid)));
  // The text alone would count as done, but a time-out comes first.
  FakeRun timedOut({HostProcessResult{.stderr = "current state: Shutdown", .status = 15, .timedOut = true}});
  EXPECT_EQ(failureOf([&] { runSync(runner(timedOut.function()).shutdown(udid)); }),
            HostServicesError::processTimedOut());
  // The same status 149 as the accepted runs above: the text decides, not the number.
  FakeRun other({HostProcessResult{.stderr = "current state: Booting", .status = 149}});
  EXPECT_EQ(failureOf([&] { runSync(runner(other.function()).shutdown(udid)); }),
            HostServicesError::processFailed(149, "current state: Booting"));
}

TEST_F(SimctlRunnerTest, RunsXcrunWithTheTimeOutAndTheChildsOwnDeveloperDir) {
  FakeRun run({HostProcessResult{.stdout = R"({"devices":{}})", .status = 0}});
  auto simctl = runner(run.function());
  simctl.timeout = 1500ms;
  runSync(simctl.listDevices());
  auto runners = run.runners();
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_EQ(runners[0].executablePath, "/usr/bin/xcrun");
  // A conversion through whole seconds would give 1 here.
  EXPECT_EQ(runners[0].timeout, 1.5);
  ASSERT_TRUE(runners[0].environment);
  // Comparing the whole map also catches a variable that was lost or added on the way.
  auto expected = currentEnvironment();
  expected["DEVELOPER_DIR"] = developerDir().string();
  EXPECT_EQ(*runners[0].environment, expected);
}

TEST_F(SimctlRunnerTest, BlankDeveloperDirLeavesTheInheritedOne) {
  EXPECT_EQ(developerEnvironment(" \n", {{"DEVELOPER_DIR", "/inherited"}, {"HOME", "/h"}}),
            (std::map<std::string, std::string>{{"DEVELOPER_DIR", "/inherited"}, {"HOME", "/h"}}));
  // With no directory given and none inherited, the variable is left out, not set to an empty
  // string.
  EXPECT_EQ(developerEnvironment(std::nullopt, {{"HOME", "/h"}}), (std::map<std::string, std::string>{{"HOME", "/h"}}));
  EXPECT_EQ(developerEnvironment("\t/Xcode/Developer\n", {{"DEVELOPER_DIR", "/inherited"}}),
            (std::map<std::string, std::string>{{"DEVELOPER_DIR", "/Xcode/Developer"}}));
  EXPECT_EQ(SimctlRunner{.developerDir = "  "}.environment(), currentEnvironment());
}

TEST_F(SimctlRunnerTest, MissingXcrunIsTheLaunchError) {
  // The runner is taken by value because its tool root is replaced before it runs.
  auto simctl = runner([root = folder_.string()](HostProcessRunner runner) {
    runner.toolRoot = ToolRoot(root);  // no usr/bin/xcrun here
    return runner.run();
  });
  // The launch error arrives as it is, not wrapped in a HostServicesError.
  EXPECT_THROW(runSync(simctl.listDevices()), std::system_error);
}

}  // namespace
}  // namespace tessaran::testing
