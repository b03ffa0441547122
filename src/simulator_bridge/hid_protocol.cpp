/*
 * Speaks the client side of the device's protocol of one JSON object per line. Bytes from the
 * socket pass through the line buffer into a queue of complete lines, from which request() picks
 * its answer by id and nextNotice() takes notices. Notices met while waiting for an answer are set
 * aside and delivered first later. A descriptor of -1 means closed, and callers use it to tell a
 * lost connection from a timeout.
 */
#include "simulator_bridge/hid_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran::sim {

// Bytes after the last newline wait for the next call: with "ab" pending, appending "c\nd" returns
// "abc" and keeps "d".
std::vector<std::string> LineBuffer::append(std::string_view bytes) {
  std::vector<std::string> lines;
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    auto end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    if (end - start > maxLine_) throw HidError("line too long");
    lines.emplace_back(pending_, start, end - start);
    start = end + 1;
  }
  pending_.erase(0, start);
  // Checks the unfinished line too, so a peer that never sends a newline cannot make the buffer
  // grow without end.
  if (pending_.size() > maxLine_) throw HidError("line too long");
  return lines;
}

json::Json decodeHidLine(std::string_view line) {
  json::Json object;
  try {
    object = json::parse(line);
  } catch (const std::exception&) {
    throw HidError("the device answered with malformed JSON");
  }
  // Valid JSON such as a bare number or an array is refused here, because the callers look up keys
  // in the result.
  if (!object.is_object()) throw HidError("the device answered with malformed JSON");
  return object;
}

std::optional<std::int64_t> hidReplyID(const json::Json& line) {
  auto id = line.find("id");
  if (id == line.end()) return std::nullopt;
  // An id that is present but null or fractional is an error and does not turn the line into a
  // notice.
  if (!id->is_number_integer()) throw HidError("the device answered with a malformed reply id");
  return id->get<std::int64_t>();
}

void checkHidReply(const json::Json& reply) {
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) throw HidError("the device answered with a malformed reply");
  if (ok->get<bool>()) return;
  auto error = reply.find("error");
  if (error != reply.end() && error->is_string()) throw HidError(error->get<std::string>());
  throw HidError("the device refused the request");
}

namespace {

double numberField(const json::Json& line, const char* key) {
  auto field = line.find(key);
  if (field == line.end()) return 0;
  if (!field->is_number()) throw HidError(std::string("malformed notice field ") + key);
  return field->get<double>();
}

std::uint64_t countField(const json::Json& line, const char* key) {
  auto field = line.find(key);
  if (field == line.end()) return 0;
  // Negative and fractional numbers are refused, unlike in numberField.
  if (!field->is_number_unsigned()) throw HidError(std::string("malformed notice field ") + key);
  return field->get<std::uint64_t>();
}

}  // namespace

std::optional<HidNotice> decodeHidNotice(const json::Json& line) {
  auto kind = line.find("notice");
  if (kind == line.end() || !kind->is_string()) throw HidError("malformed notice");
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "damage") {
    return HidDamageNotice{countField(line, "seed"), numberField(line, "x"), numberField(line, "y"),
                           numberField(line, "width"), numberField(line, "height")};
  }
  if (name == "surface") {
    return HidSurfaceNotice{countField(line, "generation"), countField(line, "widthPixels"),
                            countField(line, "heightPixels")};
  }
  return std::nullopt;
}

HidConnection HidConnection::connect(const std::filesystem::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = socketPath.native();
  // The path needs room for its terminating zero, which the copy below includes. With the 108
  // bytes Linux gives sun_path, 107 characters fit and 108 do not.
  if (text.size() >= sizeof(address.sun_path)) throw HidError("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw HidError(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    throw HidError("cannot connect to " + text + ": " + std::strerror(error));
  }
  return HidConnection(fd);
}

// The members start from their defaults, so the assignment finds a descriptor of -1 and closes
// nothing.
HidConnection::HidConnection(HidConnection&& other) noexcept { *this = std::move(other); }

HidConnection& HidConnection::operator=(HidConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left closed, so its destructor does not close the descriptor now owned here.
    fd_ = std::exchange(other.fd_, -1);
    nextId_ = other.nextId_;
    buffer_ = std::move(other.buffer_);
    lines_ = std::move(other.lines_);
    notices_ = std::move(other.notices_);
  }
  return *this;
}

HidConnection::~HidConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves the descriptor open, so its number stays valid for a thread blocked in poll(). That
// thread wakes, reads the end of the stream and closes it in readLine().
void HidConnection::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Lines already queued are returned first, even after the deadline or once the connection has
// closed.
std::optional<std::string> HidConnection::readLine(std::chrono::steady_clock::time_point deadline) {
  while (lines_.empty()) {
    if (fd_ < 0) return std::nullopt;
    // Rounding up turns 0.4 ms left into a 1 ms wait instead of a busy loop. A timeout of zero, a
    // moment past its deadline, rounds to 0 and still polls once for data that is ready.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining < 0) return std::nullopt;
    pollfd descriptor{.fd = fd_, .events = POLLIN, .revents = 0};
    // The cap, about 12 days, keeps the value within an int.
    int ready = ::poll(&descriptor, 1, static_cast<int>(std::min<long long>(remaining, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t count = ::read(fd_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    // Zero is the end of the stream; a read error is treated the same way, and both mark the
    // connection closed.
    if (count <= 0) {
      ::close(std::exchange(fd_, -1));
      return std::nullopt;
    }
    for (auto& line : buffer_.append(std::string_view(chunk, static_cast<std::size_t>(count)))) lines_.push_back(std::move(line));
  }
  std::string line = std::move(lines_.front());
  lines_.erase(lines_.begin());
  return line;
}

json::Json HidConnection::request(json::Json message, std::chrono::milliseconds timeout) {
  if (fd_ < 0) throw HidError("the device closed the connection");
  std::int64_t id = nextId_++;
  message["id"] = id;
  std::string line = json::serialize(message) + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    // The kernel may accept only part of the line, so the loop continues from what was sent.
    // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t count = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw HidError(std::string("cannot send to the device: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(count);
  }
  // Set once after sending, so notices that keep arriving do not prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto text = readLine(deadline);
    if (!text) throw HidError(fd_ < 0 ? "the device closed the connection" : "the device did not answer in time");
    json::Json reply = decodeHidLine(*text);
    auto replyID = hidReplyID(reply);
    if (!replyID) {
      notices_.push_back(std::move(*text));
      continue;
    }
    // An answer to an earlier request that timed out: if request 4 gave up and its answer arrives
    // while 5 is waiting, it is dropped.
    if (*replyID != id) continue;
    checkHidReply(reply);
    return reply;
  }
}

std::optional<json::Json> HidConnection::nextNotice(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string line;
    // Notices set aside by request() were read before anything still queued, so taking them first
    // keeps arrival order.
    if (!notices_.empty()) {
      line = std::move(notices_.front());
      notices_.erase(notices_.begin());
    } else if (auto text = readLine(deadline)) {
      line = std::move(*text);
    } else {
      return std::nullopt;
    }
    try {
      auto notice = decodeHidLine(line);
      // A line with an id is a late answer nobody waits for any more, so the loop passes over it,
      // still under the same deadline.
      if (!hidReplyID(notice)) return notice;
    } catch (const HidError&) {
      // A malformed line is skipped; the device never writes one.
    }
  }
}

}  // namespace tessaran::sim
