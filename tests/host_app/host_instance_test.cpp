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
#include <thread>

#include "platform/process/child_process.h"
#include "support/temp_folder.h"
#include "support/virtual_time.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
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

TEST(HostInstanceLock, RuntimeFolderIsPrivate) {
  TempFolder folder;
  ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
  auto runtime = HostInstanceLock::runtimeFolder();
  ::unsetenv("XDG_RUNTIME_DIR");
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
