#include "host_app/host_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "logging/log.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

using Socket = asio::local::stream_protocol::socket;

const Log& instanceLog() {
  static const Log log("host-app");
  return log;
}

// How many instance locks this process holds (a test may hold several folders' locks).
std::atomic<int>& locksHeldHereCounter() {
  static std::atomic<int> count{0};
  return count;
}
int locksHeldHere() { return locksHeldHereCounter().load(); }

std::optional<pid_t> readPid(int descriptor) {
  char buffer[32] = {};
  const ssize_t count = ::pread(descriptor, buffer, sizeof buffer - 1, 0);
  if (count <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(buffer, &end, 10);
  if (pid <= 0 || end == buffer) return std::nullopt;
  return static_cast<pid_t>(pid);
}

asio::awaitable<std::optional<std::string>> readRequest(Socket& socket) {
  std::string buffer;
  auto [error, length] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buffer, HostControlServer::kMaxRequestLength + 1), '\n',
      asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;  // over-long, closed early, or cancelled by the deadline
  buffer.resize(length - 1);
  co_return buffer;
}

asio::awaitable<void> answerConnection(Socket socket, HostControlServer::Handler handler, SleepFunction sleep) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
    instanceLog().warning("control connection from another user refused");
    co_return;
  }
  auto request = co_await withDeadline(readRequest(socket), HostControlServer::kRequestDeadline, sleep);
  if (!request || !*request) co_return;
  std::string text = std::move(**request);
  std::optional<HostControlServer::Answer> answer;
  try {
    answer = co_await handler(text);
  } catch (const std::exception& error) {
    answer = HostControlServer::Answer{std::string("error ") + error.what(), {}};
  }
  if (!answer) answer = HostControlServer::Answer{std::string(HostControlServer::kUnknownRequest), {}};
  std::string reply = std::move(answer->text);
  if (reply.empty() || reply.back() != '\n') reply += '\n';
  co_await asio::async_write(socket, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable));
  asio::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
  if (answer->afterReply) answer->afterReply();
}

}  // namespace

std::filesystem::path HostInstanceLock::runtimeFolder() {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    folder = std::filesystem::path(runtime) / "tessaran";
  } else {
    // Never a shared temporary folder: another user could take the name first.
    const char* home = std::getenv("HOME");
    folder = std::filesystem::path(home != nullptr && *home == '/' ? home : "/") / ".cache" / "tessaran" / "run";
  }
  files::ensurePrivateFolder(folder);
  return folder;
}

std::optional<HostInstanceLock> HostInstanceLock::tryAcquire(const std::filesystem::path& folder) {
  const auto path = folder / std::string(kLockFileName);
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "cannot open the instance lock");
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(descriptor);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "cannot take the instance lock");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(descriptor, 0) != 0 || ::pwrite(descriptor, pid.data(), pid.size(), 0) < 0) {
    instanceLog().warning("cannot record this process in the instance lock");
  }
  ++locksHeldHereCounter();
  return HostInstanceLock(descriptor, folder);
}

std::optional<pid_t> HostInstanceLock::holder(const std::filesystem::path& folder) {
  const auto path = folder / std::string(kLockFileName);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) return std::nullopt;
  std::optional<pid_t> pid;
  if (::flock(descriptor, LOCK_SH | LOCK_NB) == 0) {
    ::flock(descriptor, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    // Held: by this process, or by another whose pid may not be written yet
    // (the file may still name an earlier holder); 0 then stands for "some process".
    if (locksHeldHere() == 0) {
      pid = readPid(descriptor).value_or(0);
      if (*pid == ::getpid()) pid = 0;
    }
  }
  ::close(descriptor);
  return pid;
}

HostInstanceLock::HostInstanceLock(HostInstanceLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), folder_(std::move(other.folder_)) {}

HostInstanceLock& HostInstanceLock::operator=(HostInstanceLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
      --locksHeldHereCounter();
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

HostInstanceLock::~HostInstanceLock() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    --locksHeldHereCounter();
  }
}

struct HostControlServer::State {
  asio::local::stream_protocol::acceptor acceptor;
  Handler handler;
  SleepFunction sleep;
  std::filesystem::path socketPath;
};

HostControlServer::HostControlServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HostControlServer::~HostControlServer() = default;

std::shared_ptr<HostControlServer> HostControlServer::listen(const HostInstanceLock& lock,
                                                             asio::any_io_executor executor, Handler handler,
                                                             SleepFunction sleep) {
  const auto path = lock.folder() / std::string(HostInstanceLock::kSocketFileName);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // a crashed host's socket: the lock is ours now
  asio::local::stream_protocol::acceptor acceptor(executor);
  acceptor.open();
  asio::error_code error;
  acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), error);
  if (error) throw std::system_error(error, "cannot bind the control socket");
  // The folder is 0700 already; the socket itself is the owner's only as well.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  acceptor.listen();
  return std::shared_ptr<HostControlServer>(new HostControlServer(
      std::make_unique<State>(State{std::move(acceptor), std::move(handler), std::move(sleep), path})));
}

asio::awaitable<void> HostControlServer::serve() {
  auto self = shared_from_this();
  for (;;) {
    auto [error, socket] =
        co_await state_->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !state_->acceptor.is_open()) co_return;
    if (error) continue;
    asio::co_spawn(state_->acceptor.get_executor(), answerConnection(std::move(socket), state_->handler, state_->sleep),
                   asio::detached);
  }
}

void HostControlServer::close() {
  asio::error_code ignored;
  state_->acceptor.close(ignored);
  std::error_code removeIgnored;
  std::filesystem::remove(state_->socketPath, removeIgnored);
}

std::optional<std::string> sendHostControlRequest(const std::filesystem::path& folder, std::string_view request,
                                                  std::chrono::milliseconds limit) {
  const auto path = (folder / std::string(HostInstanceLock::kSocketFileName)).string();
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return std::nullopt;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::optional<std::string> answer;
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = std::string(request) + "\n";
    if (::send(descriptor, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      std::string received;
      char buffer[4096];
      for (;;) {
        const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (count > 0) {
          received.append(buffer, static_cast<std::size_t>(count));
          continue;
        }
        if (count == 0 && !received.empty()) answer = std::move(received);
        break;
      }
    }
  }
  ::close(descriptor);
  if (answer && !answer->empty() && answer->back() == '\n') answer->pop_back();
  return answer;
}

}  // namespace tessaran
