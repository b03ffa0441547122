#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <system_error>
#include <vector>

#include "host_core/process_runner.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

// The time-out of a child that ends by itself: only a guard against a hang.
constexpr double kHangGuard = 120;

HostProcessRunner shell(std::string script, std::optional<double> timeout = std::nullopt) {
  // The tests use a shell as the child on purpose; the runner itself never does.
  return {.executablePath = "/bin/sh", .arguments = {"-c", std::move(script)}, .timeout = timeout, .toolRoot = ToolRoot()};
}

template <class F>
Seconds timed(F&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::steady_clock::now() - start;
}

// A run whose time-out strikes once the child is ready for it.
struct TimedOutRun {
  HostProcessResult result;
  double timeout = 0;
  Seconds elapsed{};
};

// Runs `script` with a time-out of one second, then two, four... until the
// child was ready when its time-out struck (`ready` reads the result): a busy
// machine can take longer than a second to start a shell, and a terminate
// that came first would end it before it could print or set its trap.
TimedOutRun runUntilReadyAtTheTimeOut(const std::string& script,
                                      const std::function<bool(const HostProcessResult&)>& ready) {
  TimedOutRun run;
  for (run.timeout = 1;; run.timeout *= 2) {
    run.elapsed = timed([&] { run.result = shell(script, run.timeout).run(); });
    if (ready(run.result) || run.timeout >= 64) return run;
  }
}

TEST(HostProcessRunner, ExitCodeAndBothOutputs) {
  auto result = shell("printf out; printf err >&2; exit 3", kHangGuard).run();
  EXPECT_EQ(result.status, 3);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.stdout, "out");
  EXPECT_EQ(result.stderr, "err");
}

TEST(HostProcessRunner, DrainsOutputsLargerThanAPipeWhileTheChildRuns) {
  // 1 MiB on each stream, interleaved: a runner that reads only after the end
  // would leave the child blocked on a full pipe until the time-out struck.
  auto result =
      shell("i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done",
            kHangGuard)
          .run();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdout.size(), 16u * 65536u);
  EXPECT_EQ(result.stderr.size(), 16u * 65536u);
}

TEST(HostProcessRunner, TimeOutSendsTerminateFirst) {
  // A child that ended by the terminate reports SIGTERM, not the kill's SIGKILL.
  auto run = runUntilReadyAtTheTimeOut("printf started; exec sleep 1000",
                                       [](const HostProcessResult& result) { return result.stdout == "started"; });
  EXPECT_TRUE(run.result.timedOut);
  EXPECT_EQ(run.result.status, SIGTERM);  // a signalled child reports the signal's number
  EXPECT_EQ(run.result.stdout, "started");
  EXPECT_GE(run.elapsed.count(), run.timeout);
}

TEST(HostProcessRunner, ChildIgnoringTerminateIsKilledAfterOneSecond) {
  // Ended by the terminate, the shell had not set its trap yet.
  auto run = runUntilReadyAtTheTimeOut("trap '' TERM; exec sleep 1000",
                                       [](const HostProcessResult& result) { return result.status != SIGTERM; });
  EXPECT_TRUE(run.result.timedOut);
  EXPECT_EQ(run.result.status, SIGKILL);
  EXPECT_GE(run.elapsed.count(), run.timeout + 1.0);  // the time-out, then a second for the terminate
}

// Makes this process the reaper of the orphans of its descendants for as
// long as it lives, so that a test can end what a child left behind.
class OrphansComeHere {
 public:
  OrphansComeHere() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::system_error(errno, std::generic_category(), "subreaper");
  }
  ~OrphansComeHere() {
    endAll();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  OrphansComeHere(const OrphansComeHere&) = delete;
  OrphansComeHere& operator=(const OrphansComeHere&) = delete;

  // The children of this process's threads (the runner's own child is reaped
  // by then: only orphans are left).
  static std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream file(task.path() / "children");
      for (pid_t pid = 0; file >> pid;) found.push_back(pid);
    }
    return found;
  }

  // Kills every orphan that came here and reaps it.
  static void endAll() {
    for (pid_t pid : children()) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

// A child that leaves a process behind holding both pipes open: the run ends
// with what the child wrote once the child has ended, by itself or by the
// time-out's terminate, and does not wait for the process left behind.
TEST(HostProcessRunner, AProcessLeftBehindHoldingThePipesDoesNotHoldTheRun) {
  struct Case {
    const char* name;
    std::function<HostProcessResult()> run;
    HostProcessResult expected;
  };
  const Case cases[] = {
      {"the child exits", [] { return shell("sleep 1000 & printf out; printf err >&2; exit 3", kHangGuard).run(); },
       {.stdout = "out", .stderr = "err", .status = 3, .timedOut = false}},
      {"the time-out ends the child",
       [] {
         return runUntilReadyAtTheTimeOut("sleep 1000 & printf started; exec sleep 1000",
                                          [](const HostProcessResult& result) { return result.stdout == "started"; })
             .result;
       },
       {.stdout = "started", .stderr = "", .status = SIGTERM, .timedOut = true}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    OrphansComeHere orphans;
    auto running = std::async(std::launch::async, testCase.run);
    // The bound only guards against a run that waits for the process left behind.
    const bool ended = running.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the run waited for the process its child left behind";
    if (ended) {
      EXPECT_EQ(running.get(), testCase.expected);
    }
    EXPECT_THAT(OrphansComeHere::children(), Not(::testing::IsEmpty())) << "nothing was left behind";
    orphans.endAll();  // a run still waiting ends with it
  }
}

TEST(HostProcessRunner, ZeroOrNegativeTimeOutSignalsAtOnce) {
  for (double timeout : {0.0, -5.0}) {
    auto result = shell("exec sleep 30", timeout).run();
    EXPECT_TRUE(result.timedOut) << timeout;
    EXPECT_EQ(result.status, SIGTERM) << timeout;
  }
}

TEST(HostProcessRunner, WithoutTimeOutWaitsForTheChild) {
  auto result = shell("sleep 0.3; printf done").run();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.stdout, "done");
}

TEST(HostProcessRunner, SignalledChildReportsTheSignalNumber) {
  auto result = shell("kill -USR1 $$; sleep 1000", kHangGuard).run();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, SIGUSR1);
}

// Replaces this process's standard input with a pipe that holds `bytes` and
// is closed for writing, for as long as it lives.
class StandardInputFromPipe {
 public:
  explicit StandardInputFromPipe(std::string_view bytes) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const auto written = ::write(ends[1], bytes.data(), bytes.size());
    ::close(ends[1]);
    saved_ = ::dup(STDIN_FILENO);
    const bool replaced = written == static_cast<ssize_t>(bytes.size()) && saved_ >= 0 && ::dup2(ends[0], STDIN_FILENO) == STDIN_FILENO;
    ::close(ends[0]);
    if (!replaced) throw std::system_error(errno, std::generic_category(), "standard input");
  }
  ~StandardInputFromPipe() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StandardInputFromPipe(const StandardInputFromPipe&) = delete;
  StandardInputFromPipe& operator=(const StandardInputFromPipe&) = delete;

 private:
  int saved_ = -1;
};

TEST(HostProcessRunner, StandardInputIsTheNullDevice) {
  // Under CI our own standard input is often /dev/null already, which would
  // hide an inherited one: give ourselves bytes a child would print.
  HostProcessResult result;
  {
    StandardInputFromPipe input("inherited input\n");
    result = HostProcessRunner{.executablePath = "/bin/cat", .timeout = kHangGuard, .toolRoot = ToolRoot()}.run();
  }
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdout, "");
}

TEST(HostProcessRunner, ChildInheritsNoOtherDescriptor) {
  // A descriptor without close-on-exec, as a library might leave a socket.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 77), 77);
  auto result = shell("ls /proc/$$/fd", kHangGuard).run();
  ::close(77);
  ::close(leaked);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdout, "0\n1\n2\n");
}

TEST(HostProcessRunner, ArgumentsReachTheToolUnchangedWithoutAShell) {
  auto result = HostProcessRunner{.executablePath = "/bin/echo",
                                  .arguments = {"$(id)", ";", "a b", "*"},
                                  .timeout = kHangGuard,
                                  .toolRoot = ToolRoot()}
                    .run();
  EXPECT_EQ(result.stdout, "$(id) ; a b *\n");
}

TEST(HostProcessRunner, PresentEnvironmentIsTheWholeEnvironment) {
  auto result = HostProcessRunner{.executablePath = "/usr/bin/env",
                                  .environment = std::map<std::string, std::string>{{"ONLY", "this"}},
                                  .timeout = kHangGuard,
                                  .toolRoot = ToolRoot()}
                    .run();
  EXPECT_EQ(result.stdout, "ONLY=this\n");
}

TEST(HostProcessRunner, AbsentEnvironmentIsInherited) {
  auto environment = currentEnvironment();
  ASSERT_TRUE(environment.contains("PATH"));
  auto result = HostProcessRunner{.executablePath = "/usr/bin/env", .timeout = kHangGuard, .toolRoot = ToolRoot()}.run();
  EXPECT_THAT(result.stdout, HasSubstr("PATH=" + environment["PATH"] + "\n"));
}

TEST(HostProcessRunner, LaunchFailureCarriesTheError) {
  try {
    HostProcessRunner{.executablePath = "/nonexistent/tool", .toolRoot = ToolRoot()}.run();
    FAIL() << "launched";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_THAT(error.what(), HasSubstr("/nonexistent/tool"));
  }
}

TEST(HostProcessRunner, ToolPathIsResolvedUnderTheToolRoot) {
  char pattern[] = "/tmp/tessaran-root-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path root(pattern);
  std::filesystem::create_directories(root / "usr/bin");
  std::filesystem::create_symlink("/bin/echo", root / "usr/bin/xcrun");
  auto result = HostProcessRunner{.executablePath = "/usr/bin/xcrun",
                                  .arguments = {"simctl"},
                                  .timeout = kHangGuard,
                                  .toolRoot = ToolRoot(root.string() + "/")}
                    .run();
  EXPECT_EQ(result.stdout, "simctl\n");
  std::filesystem::remove_all(root);
}

TEST(ToolRoot, MovesAbsolutePathsOnly) {
  ToolRoot root("/r/");
  EXPECT_EQ(root.resolve("/usr/bin/xcrun"), "/r/usr/bin/xcrun");
  EXPECT_EQ(root.resolve("/Applications"), "/r/Applications");
  EXPECT_EQ(root.resolve("relative/tool"), "relative/tool");
  EXPECT_EQ(ToolRoot().resolve("/usr/bin/xcrun"), "/usr/bin/xcrun");
  EXPECT_TRUE(ToolRoot("/").empty());
}

}  // namespace
}  // namespace tessaran
