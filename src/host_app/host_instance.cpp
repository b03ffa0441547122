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
#include <climits>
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

// An exclusive lock on `file` (0600, made when missing) with `content` written
// in it; nothing when another open description holds it.
std::optional<int> lockFile(const std::filesystem::path& file, std::string_view content) {
  const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), "cannot open the instance lock");
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(descriptor);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "cannot take the instance lock");
  }
  // Written over what an earlier holder left, then cut to its length: a
  // truncation to nothing frees the file's block and costs a journal commit,
  // on a busy disk milliseconds of the start. A reader meanwhile finds this
  // record's lines whole before any leftover of the old one.
  if (::pwrite(descriptor, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()) ||
      ::ftruncate(descriptor, static_cast<off_t>(content.size())) != 0) {
    instanceLog().warning("cannot record this process in the instance lock");
  }
  return descriptor;
}

// What the other process that holds `file`'s lock wrote in it (perhaps
// nothing yet); nothing when no other process holds it.
std::optional<std::string> heldLockContent(const std::filesystem::path& file) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (descriptor < 0) return std::nullopt;
  std::optional<std::string> content;
  if (::flock(descriptor, LOCK_SH | LOCK_NB) == 0) {
    ::flock(descriptor, LOCK_UN);
  } else if (errno == EWOULDBLOCK && locksHeldHere() == 0) {
    // Held by another process (this one holds none).
    char buffer[PATH_MAX + 32] = {};
    const ssize_t count = ::pread(descriptor, buffer, sizeof buffer - 1, 0);
    content = std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
  }
  ::close(descriptor);
  return content;
}

// The pid on the first line; 0 when none is written yet, or when the file
// still names this process from an earlier hold: the holder is some other
// process that has not written its own.
pid_t holderPid(const std::string& content) {
  char* end = nullptr;
  const long pid = std::strtol(content.c_str(), &end, 10);
  if (pid <= 0 || end == content.c_str() || pid == ::getpid()) return 0;
  return static_cast<pid_t>(pid);
}

std::string pidLine() { return std::to_string(::getpid()) + "\n"; }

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
  auto descriptor = lockFile(folder / std::string(kLockFileName), pidLine());
  if (!descriptor) return std::nullopt;
  ++locksHeldHereCounter();
  return HostInstanceLock(*descriptor, folder);
}

std::optional<HostInstanceLock> HostInstanceLock::tryAcquire(const std::filesystem::path& runtimeFolder,
                                                             const std::filesystem::path& dataFolder) {
  files::ensurePrivateFolder(dataFolder);
  auto lock = tryAcquire(runtimeFolder);
  if (!lock) return std::nullopt;
  // The runtime folder goes with the pid: a host started with another one finds the control socket there.
  auto data = lockFile(dataFolder / std::string(kDataFolderLockFileName), pidLine() + runtimeFolder.string() + "\n");
  if (!data) return std::nullopt;  // `lock` lets the runtime folder's lock go
  lock->dataDescriptor_ = *data;
  return lock;
}

std::optional<pid_t> HostInstanceLock::holder(const std::filesystem::path& folder) {
  auto content = heldLockContent(folder / std::string(kLockFileName));
  if (!content) return std::nullopt;
  return holderPid(*content);
}

std::optional<HostInstanceLock::Holder> HostInstanceLock::holder(const std::filesystem::path& runtimeFolder,
                                                                 const std::filesystem::path& dataFolder) {
  if (auto pid = holder(runtimeFolder)) return Holder{.pid = *pid, .controlFolder = runtimeFolder};
  auto content = heldLockContent(dataFolder / std::string(kDataFolderLockFileName));
  if (!content) return std::nullopt;
  Holder other{.pid = holderPid(*content), .byDataFolder = true};
  // The second line, once the holder has written it whole.
  const auto first = content->find('\n');
  const auto second = first == std::string::npos ? std::string::npos : content->find('\n', first + 1);
  if (other.pid != 0 && second != std::string::npos && content->at(first + 1) == '/') {
    other.controlFolder = content->substr(first + 1, second - first - 1);
  }
  return other;
}

HostInstanceLock::HostInstanceLock(HostInstanceLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      dataDescriptor_(std::exchange(other.dataDescriptor_, -1)),
      folder_(std::move(other.folder_)) {}

HostInstanceLock& HostInstanceLock::operator=(HostInstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
    dataDescriptor_ = std::exchange(other.dataDescriptor_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

HostInstanceLock::~HostInstanceLock() { release(); }

void HostInstanceLock::release() noexcept {
  // The data folder's first: a host that finds it free then finds the runtime folder's free too, or waits for it.
  if (dataDescriptor_ >= 0) ::close(std::exchange(dataDescriptor_, -1));
  if (descriptor_ >= 0) {
    ::close(std::exchange(descriptor_, -1));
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
