#include "udp_link_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <sstream>
#include <stdexcept>

namespace tessaran::testing {
namespace {

constexpr std::size_t kMaxPacket = 65536;
// What the relay records of the host's packets: a few minutes of video.
constexpr std::size_t kMaxRecorded = 1'000'000;

int boundSocket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("relay socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("relay bind: ") + std::strerror(error));
  }
  // Room for a burst while the thread is busy: the shaping, not the socket, decides drops.
  const int buffer = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // The kernel notes when each packet came: a thread that was late to read
  // must not turn packets sent apart into one burst at the link.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  port = ntohs(address.sin_port);
  return fd;
}

// The UDP IPv4 RTP candidate's address and port, and its words, or nothing.
struct ParsedCandidate {
  std::vector<std::string> words;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

std::optional<ParsedCandidate> parseCandidate(const std::string& line) {
  std::istringstream stream(line.rfind("a=", 0) == 0 ? line.substr(2) : line);
  ParsedCandidate parsed;
  for (std::string word; stream >> word;) parsed.words.push_back(word);
  // foundation component transport priority address port "typ" type ...
  if (parsed.words.size() < 8 || parsed.words[1] != "1") return std::nullopt;
  std::string transport = parsed.words[2];
  for (char& c : transport) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (transport != "UDP") return std::nullopt;
  in_addr address{};
  if (::inet_pton(AF_INET, parsed.words[4].c_str(), &address) != 1) return std::nullopt;
  const unsigned long port = std::strtoul(parsed.words[5].c_str(), nullptr, 10);
  if (port == 0 || port > 65535) return std::nullopt;
  parsed.address = ntohl(address.s_addr);
  parsed.port = static_cast<std::uint16_t>(port);
  return parsed;
}

std::optional<std::string> rewrite(const std::string& line, std::uint16_t relayPort,
                                   std::optional<std::pair<std::uint32_t, std::uint16_t>>& real) {
  auto parsed = parseCandidate(line);
  if (!parsed) return std::nullopt;
  const std::pair<std::uint32_t, std::uint16_t> address{parsed->address, parsed->port};
  // One path only: a second address would let ICE go round the link.
  if (real && *real != address) return std::nullopt;
  real = address;
  parsed->words[4] = "127.0.0.1";
  parsed->words[5] = std::to_string(relayPort);
  std::string result = line.rfind("a=", 0) == 0 ? "a=" : "";
  for (std::size_t index = 0; index < parsed->words.size(); ++index) {
    if (index) result += ' ';
    result += parsed->words[index];
  }
  return result;
}

// When the kernel received the message, on the steady clock, or nothing.
std::optional<UdpLinkRelay::Clock::time_point> arrival(msghdr& message, UdpLinkRelay::Clock::time_point now) {
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const auto age =
        std::chrono::seconds(wall.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
    // A wall clock set back or forward says nothing about the packet.
    if (age < std::chrono::nanoseconds(0) || age > std::chrono::seconds(5)) return std::nullopt;
    return now - std::chrono::duration_cast<UdpLinkRelay::Clock::duration>(age);
  }
  return std::nullopt;
}

sockaddr_in socketAddress(std::pair<std::uint32_t, std::uint16_t> address) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr.s_addr = htonl(address.first);
  result.sin_port = htons(address.second);
  return result;
}

}  // namespace

UdpLinkRelay::UdpLinkRelay(LinkProfile profile) : shaper_(std::move(profile)) {
  viewerSide_ = boundSocket(viewerSidePort_);
  try {
    hostSide_ = boundSocket(hostSidePort_);
  } catch (...) {
    ::close(viewerSide_);
    throw;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    ::close(viewerSide_);
    ::close(hostSide_);
    throw std::runtime_error("relay eventfd");
  }
  started_ = Clock::now();
  thread_ = std::thread([this] { run(); });
}

UdpLinkRelay::~UdpLinkRelay() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(viewerSide_);
  ::close(hostSide_);
  ::close(wake_);
}

std::optional<std::string> UdpLinkRelay::hostCandidate(const std::string& candidate) {
  std::lock_guard lock(mutex_);
  return rewrite(candidate, viewerSidePort_, host_);
}

std::optional<std::string> UdpLinkRelay::viewerCandidate(const std::string& candidate) {
  std::lock_guard lock(mutex_);
  return rewrite(candidate, hostSidePort_, viewer_);
}

std::int64_t UdpLinkRelay::sentBits(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  std::int64_t bits = 0;
  for (const auto& packet : sent_) {
    if (packet.at >= from && packet.at < to) bits += static_cast<std::int64_t>(packet.bytes) * 8;
  }
  return bits;
}

std::vector<UdpLinkRelay::Sent> UdpLinkRelay::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

LinkShaper::Counts UdpLinkRelay::counts() const {
  std::lock_guard lock(mutex_);
  return shaper_.counts();
}

void UdpLinkRelay::run() {
  struct Pending {
    Clock::time_point leaves;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Pending> pending;  // in the order they leave (a reordering link's packets overtake)
  std::vector<std::uint8_t> buffer(kMaxPacket);
  // The shaper takes instants that never go back.
  Clock::time_point lastArrival = started_;
  for (;;) {
    // Deliver what is due, then sleep until the next packet is or a socket wakes.
    int timeout = -1;
    while (!pending.empty()) {
      const auto now = Clock::now();
      if (pending.front().leaves > now) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(pending.front().leaves - now);
        timeout = static_cast<int>(wait.count());
        break;
      }
      std::optional<std::pair<std::uint32_t, std::uint16_t>> viewer;
      {
        std::lock_guard lock(mutex_);
        viewer = viewer_;
      }
      if (viewer) {
        const sockaddr_in to = socketAddress(*viewer);
        // A full socket buffer at the viewer is one more loss on the link.
        ::sendto(viewerSide_, pending.front().bytes.data(), pending.front().bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      pending.pop_front();
    }
    pollfd fds[] = {{wake_, POLLIN, 0}, {viewerSide_, POLLIN, 0}, {hostSide_, POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (int side = 1; side <= 2; ++side) {
      if (!fds[side].revents) continue;
      for (;;) {
        sockaddr_in from{};
        iovec data{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(fds[side].fd, &message, 0);
        if (count < 0) break;
        const std::pair<std::uint32_t, std::uint16_t> source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        const auto readAt = Clock::now();
        const auto now = std::clamp(arrival(message, readAt).value_or(readAt), lastArrival, readAt);
        lastArrival = now;
        if (side == 1) {
          // From the viewer, unshaped, to the host.
          std::optional<std::pair<std::uint32_t, std::uint16_t>> host;
          {
            std::lock_guard lock(mutex_);
            viewer_ = source;
            host = host_;
          }
          if (!host) continue;  // ICE sends its check again
          const sockaddr_in to = socketAddress(*host);
          ::sendto(hostSide_, buffer.data(), static_cast<std::size_t>(count), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
          ++towardsHost_;
        } else {
          // From the host, through the link, to the viewer.
          std::optional<LinkShaper::Duration> leaves;
          {
            std::lock_guard lock(mutex_);
            host_ = source;
            if (sent_.size() < kMaxRecorded) sent_.push_back({now, static_cast<std::size_t>(count)});
            leaves = shaper_.admit(now - started_, static_cast<std::size_t>(count));
          }
          if (!leaves) continue;
          Pending packet{started_ + *leaves, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + count)};
          const auto before = std::upper_bound(pending.begin(), pending.end(), packet.leaves,
                                               [](Clock::time_point leaves, const Pending& other) {
                                                 return leaves < other.leaves;
                                               });
          pending.insert(before, std::move(packet));
        }
      }
    }
  }
}

}  // namespace tessaran::testing
