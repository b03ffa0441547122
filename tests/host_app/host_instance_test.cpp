#include "host_app/host_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/process/child_process.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/virtual_time.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnvironment;
using testing::TempFolder;

TEST(HostInstanceLock, OneHolderAtATimeAndACrashedHoldersLockFreesItself) {
  TempFolder folder;
  EXPECT_FALSE(HostInstanceLock::holder(folder.path()).has_value());
  {
    auto lock = HostInstanceLock::tryAcquire(folder.path());
    ASSERT_TRUE(lock.has_value());
    // This process is no "other" host.
    EXPECT_FALSE(HostInstanceLock::holder(folder.path()).has_value());
    EXPECT_FALSE(HostInstanceLock::tryAcquire(folder.path()).has_value());
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "host.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // Another process holds it, then dies without cleaning up.
  auto other = ChildProcess::spawn({.executablePath = "/usr/bin/flock",
                                    .arguments = {"-x", (folder.path() / "host.lock").string(), "/bin/sleep", "60"},
                                    .standardOutput = ChildProcessOptions::Output::null,
                                    .standardError = ChildProcessOptions::Output::null,
                                    .newSession = true});
  std::optional<pid_t> held;
  for (int attempt = 0; attempt < 600 && !held; ++attempt) {
    held = HostInstanceLock::holder(folder.path());
    if (!held) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held.has_value());
  // The file still names this process from its own hold above: the holder
  // is the other process, which has not written its pid.
  std::ifstream record(folder.path() / "host.lock");
  std::string named;
  std::getline(record, named);
  EXPECT_EQ(named, std::to_string(::getpid()));
  EXPECT_EQ(*held, 0) << "this process is no other host";
  EXPECT_FALSE(HostInstanceLock::tryAcquire(folder.path()).has_value());
  // flock's child (sleep) holds the descriptor too: the whole session goes.
  ::kill(-other.pid(), SIGKILL);
  other.waitForExit();
  std::optional<HostInstanceLock> lock;
  for (int attempt = 0; attempt < 600 && !lock; ++attempt) {
    lock = HostInstanceLock::tryAcquire(folder.path());
    if (!lock) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(lock.has_value());
}

// Two hosts with one data folder but different runtime folders (one started
// from ssh or cron): only the first serves, and the second finds the first's
// control folder through the data folder's lock.
TEST(HostInstanceLock, TheDataFolderHasOneHostWhateverItsRuntimeFolder) {
  TempFolder temp;
  const auto data = temp.path() / "data";
  const auto firstRuntime = temp.path() / "run-a";
  const auto secondRuntime = temp.path() / "run-b";
  std::filesystem::create_directories(firstRuntime);
  std::filesystem::create_directories(secondRuntime);
  {
    auto first = HostInstanceLock::tryAcquire(firstRuntime, data);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->folder(), firstRuntime);
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "made private";
    ASSERT_EQ(::stat((data / "host-instance.lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(data / "host-instance.lock");
    std::string pid, runtime;
    std::getline(file, pid);
    std::getline(file, runtime);
    EXPECT_EQ(pid, std::to_string(::getpid()));
    EXPECT_EQ(runtime, firstRuntime.string());

    EXPECT_FALSE(HostInstanceLock::tryAcquire(secondRuntime, data).has_value());
    // The failed attempt let the second runtime folder's lock go again.
    EXPECT_TRUE(HostInstanceLock::tryAcquire(secondRuntime).has_value());
    // Another data folder with the first runtime folder: the runtime folder's lock still rules.
    EXPECT_FALSE(HostInstanceLock::tryAcquire(firstRuntime, temp.path() / "other-data").has_value());
  }
  EXPECT_TRUE(HostInstanceLock::tryAcquire(secondRuntime, data).has_value()) << "both go with the first host";
}

// A data folder and a runtime folder, both there.
struct LockFolders {
  LockFolders() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(runtime);
  }
  TempFolder temp;
  std::filesystem::path data = temp.path() / "data";
  std::filesystem::path runtime = temp.path() / "run";
};

// Records longer than this process's, left by an earlier holder: each lock
// holds this process's record and nothing of the old one after it.
TEST(HostInstanceLock, ALockTakenOverHoldsOnlyThisProcesssRecord) {
  const LockFolders folders;
  const auto& data = folders.data;
  const auto& runtime = folders.runtime;
  const std::string earlier = "2147483647\n/an/earlier/hosts/much/longer/runtime/folder/than/this/one\n";
  for (const auto& file : {runtime / "host.lock", data / "host-instance.lock"}) std::ofstream(file) << earlier;
  auto whole = [](const std::filesystem::path& file) {
    std::ifstream stream(file);
    return std::string(std::istreambuf_iterator<char>(stream), {});
  };
  auto lock = HostInstanceLock::tryAcquire(runtime, data);
  ASSERT_TRUE(lock.has_value());
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(whole(runtime / "host.lock"), pid + "\n");
  EXPECT_EQ(whole(data / "host-instance.lock"), pid + "\n" + runtime.string() + "\n");
}

TEST(HostInstanceLock, AnotherProcessOnTheDataFolderIsFoundWithItsControlFolder) {
  const LockFolders folders;
  const auto& data = folders.data;
  const auto& runtime = folders.runtime;
  EXPECT_FALSE(HostInstanceLock::holder(runtime, data).has_value());
  // What a host serving from /elsewhere/run left in the lock it holds.
  {
    std::ofstream file(data / "host-instance.lock");
    file << "4242\n/elsewhere/run\n";
  }
  auto other = ChildProcess::spawn({.executablePath = "/usr/bin/flock",
                                    .arguments = {"-x", (data / "host-instance.lock").string(), "/bin/sleep", "60"},
                                    .standardOutput = ChildProcessOptions::Output::null,
                                    .standardError = ChildProcessOptions::Output::null,
                                    .newSession = true});
  std::optional<HostInstanceLock::Holder> held;
  for (int attempt = 0; attempt < 600 && !held; ++attempt) {
    held = HostInstanceLock::holder(runtime, data);
    if (!held) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->pid, 4242);
  EXPECT_EQ(held->controlFolder, std::filesystem::path("/elsewhere/run"));
  EXPECT_TRUE(held->byDataFolder);
  EXPECT_FALSE(HostInstanceLock::tryAcquire(runtime, data).has_value());
  EXPECT_FALSE(HostInstanceLock::holder(runtime).has_value()) << "the runtime folder itself is free";

  // A holder that has not written its runtime folder yet is there, with no control folder.
  {
    std::ofstream file(data / "host-instance.lock");
    file << "4242\n";
  }
  held = HostInstanceLock::holder(runtime, data);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->controlFolder.empty());
  ::kill(-other.pid(), SIGKILL);
  other.waitForExit();
}

TEST(HostInstanceLock, RuntimeFolderIsPrivate) {
  TempFolder folder;
  auto runtime = [&] {
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", folder.path().string());
    return HostInstanceLock::runtimeFolder();
  }();
  EXPECT_EQ(runtime, folder.path() / "tessaran");
  struct stat info {};
  ASSERT_EQ(::stat(runtime.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A control server on its own thread, with a manual clock for the request deadline.
class HostControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock.emplace(*HostInstanceLock::tryAcquire(folder.path()));
    server = HostControlServer::listen(
        *lock, io.get_executor(),
        [this](std::string request) -> asio::awaitable<std::optional<HostControlServer::Answer>> {
          requests.push_back(request);
          if (request == "activate") co_return HostControlServer::Answer{"ok", [this] { ++afterReplies; }};
          if (request == "diagnostics") co_return HostControlServer::Answer{"line one\nline two", {}};
          co_return std::nullopt;
        },
        sleeper.function());
    asio::co_spawn(io, server->serve(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    asio::post(io, [this] { server->close(); });
    io.stop();
    thread.join();
  }

  // A raw connection, for what the client never sends.
  int connectRaw() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (folder.path() / "host.sock").string();
    path.copy(address.sun_path, path.size());
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return descriptor;
  }
  // Whether the server closed the connection (without answering anything).
  bool closedWithoutAnswer(int descriptor, const std::function<void()>& meanwhile) {
    for (int attempt = 0; attempt < 600; ++attempt) {
      if (meanwhile) meanwhile();
      pollfd entry{descriptor, POLLIN, 0};
      if (::poll(&entry, 1, 50) == 1) {
        char buffer[64];
        const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
        return count <= 0;
      }
    }
    return false;
  }

  TempFolder folder;
  std::optional<HostInstanceLock> lock;
  testing::ManualSleeper sleeper{ManualClock()};
  asio::io_context io;
  std::shared_ptr<HostControlServer> server;
  std::thread thread;
  std::vector<std::string> requests;
  int afterReplies = 0;
};

TEST_F(HostControlServerTest, AnswersEachRequestOnceAndUnknownOnesWithAnError) {
  EXPECT_EQ(sendHostControlRequest(folder.path(), "activate"), "ok");
  EXPECT_EQ(sendHostControlRequest(folder.path(), "diagnostics"), "line one\nline two");
  EXPECT_EQ(sendHostControlRequest(folder.path(), "format-disk"), "error unknown request");
  EXPECT_EQ(sendHostControlRequest(folder.path(), ""), "error unknown request");
  EXPECT_EQ(afterReplies, 1);
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() / "host.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HostControlServerTest, OverLongLinesAndSilentPeersAreClosedUnanswered) {
  const int longPeer = connectRaw();
  const std::string tooLong(300, 'a');
  ASSERT_EQ(::send(longPeer, tooLong.data(), tooLong.size(), MSG_NOSIGNAL), 300);
  EXPECT_TRUE(closedWithoutAnswer(longPeer, {}));
  ::close(longPeer);

  const int silentPeer = connectRaw();
  EXPECT_TRUE(closedWithoutAnswer(silentPeer, [this] { sleeper.advance(3s); }));
  ::close(silentPeer);
  EXPECT_TRUE(requests.empty()) << "neither reached the handler";
}

TEST(HostControlClient, NoHostListeningGivesNothing) {
  TempFolder folder;
  EXPECT_FALSE(sendHostControlRequest(folder.path(), "activate").has_value());
}

}  // namespace
}  // namespace tessaran
