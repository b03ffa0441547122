#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <system_error>

#include "host_core/process_runner.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Seconds = std::chrono::duration<double>;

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

TEST(HostProcessRunner, ExitCodeAndBothOutputs) {
  auto result = shell("printf out; printf err >&2; exit 3", 10).run();
  EXPECT_EQ(result.status, 3);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.stdout, "out");
  EXPECT_EQ(result.stderr, "err");
}

TEST(HostProcessRunner, DrainsOutputsLargerThanAPipeWhileTheChildRuns) {
  // 1 MiB on each stream, interleaved: a runner that reads only after the end
  // would leave the child blocked on a full pipe until the time-out.
  HostProcessResult result;
  auto elapsed = timed([&] {
    result = shell("i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; i=$((i+1)); done",
                   20)
                 .run();
  });
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdout.size(), 16u * 65536u);
  EXPECT_EQ(result.stderr.size(), 16u * 65536u);
  EXPECT_LT(elapsed.count(), 10);
}

// The time-outs below leave the shell a whole second to print or set its
// trap: a busy machine can take longer than a tenth of one to start a shell,
// and a terminate that came first would end it before it could.
TEST(HostProcessRunner, TimeOutSendsTerminateFirst) {
  HostProcessResult result;
  auto elapsed = timed([&] { result = shell("printf started; exec sleep 30", 1.0).run(); });
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, SIGTERM);  // a signalled child reports the signal's number
  EXPECT_EQ(result.stdout, "started");
  EXPECT_LT(elapsed.count(), 2.0);  // before a kill would have come
}

TEST(HostProcessRunner, ChildIgnoringTerminateIsKilledAfterOneSecond) {
  HostProcessResult result;
  auto elapsed = timed([&] { result = shell("trap '' TERM; exec sleep 30", 1.0).run(); });
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.status, SIGKILL);
  EXPECT_GE(elapsed.count(), 2.0);  // the time-out, then a second for the terminate
  EXPECT_LT(elapsed.count(), 6.0);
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
  auto result = shell("kill -USR1 $$; sleep 5", 10).run();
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
    result = HostProcessRunner{.executablePath = "/bin/cat", .timeout = 5, .toolRoot = ToolRoot()}.run();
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
  auto result = shell("ls /proc/$$/fd", 5).run();
  ::close(77);
  ::close(leaked);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdout, "0\n1\n2\n");
}

TEST(HostProcessRunner, ArgumentsReachTheToolUnchangedWithoutAShell) {
  auto result = HostProcessRunner{.executablePath = "/bin/echo",
                                  .arguments = {"$(id)", ";", "a b", "*"},
                                  .timeout = 5,
                                  .toolRoot = ToolRoot()}
                    .run();
  EXPECT_EQ(result.stdout, "$(id) ; a b *\n");
}

TEST(HostProcessRunner, PresentEnvironmentIsTheWholeEnvironment) {
  auto result = HostProcessRunner{.executablePath = "/usr/bin/env",
                                  .environment = std::map<std::string, std::string>{{"ONLY", "this"}},
                                  .timeout = 5,
                                  .toolRoot = ToolRoot()}
                    .run();
  EXPECT_EQ(result.stdout, "ONLY=this\n");
}

TEST(HostProcessRunner, AbsentEnvironmentIsInherited) {
  auto environment = currentEnvironment();
  ASSERT_TRUE(environment.contains("PATH"));
  auto result = HostProcessRunner{.executablePath = "/usr/bin/env", .timeout = 5, .toolRoot = ToolRoot()}.run();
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
                                  .timeout = 5,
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
