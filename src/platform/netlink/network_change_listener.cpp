/*
 * Runs a handler on a thread of its own whenever rtnetlink reports a change or a poll times out.
 * That thread sleeps in poll() on two descriptors, the netlink socket and an eventfd; cancel()
 * writes to the eventfd and joins. The handler is passed nothing about the change.
 */
#include "platform/netlink/network_change_listener.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace tessaran {

NetworkChangeListener::NetworkChangeListener(std::chrono::milliseconds recheck)
    : recheck_(recheck), wakeDescriptor_(::eventfd(0, EFD_CLOEXEC)) {}

NetworkChangeListener::~NetworkChangeListener() {
  cancel();
  if (wakeDescriptor_ >= 0) ::close(wakeDescriptor_);
}

void NetworkChangeListener::start(Handler handler) {
  if (thread_.joinable()) return;
  if (wakeDescriptor_ < 0) {
    // A thread that could not be woken could not be stopped: one call for
    // the state as it is now, and nothing after it.
    handler();
    return;
  }
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

// Nothing reads the eventfd, so it stays readable: a cancel during a handler call ends the loop at
// the next poll. Call it from another thread than the handler's, since join() waits for that one.
void NetworkChangeListener::cancel() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeDescriptor_, &one, sizeof one);
  thread_.join();
}

void NetworkChangeListener::run(Handler handler) {
  // Subscribed before the first handler call, so a change during that call is queued and wakes the
  // poll.
  int announcements = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (announcements >= 0) {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(announcements, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(announcements);
      announcements = -1;
    }
  }
  const int recheck = static_cast<int>(recheck_.count());
  for (;;) {
    handler();
    // poll() skips a negative descriptor, so without a socket the timeout and the eventfd still
    // work.
    std::array<pollfd, 2> waits{pollfd{wakeDescriptor_, POLLIN, 0}, pollfd{announcements, POLLIN, 0}};
    const int ready = ::poll(waits.data(), waits.size(), recheck);
    if (ready < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) break;
    if (waits[1].revents != 0) {
      // Drain the burst: only the fact that something changed counts.
      std::array<char, 8192> buffer;
      while (::recv(announcements, buffer.data(), buffer.size(), 0) > 0) {
      }
    }
  }
  if (announcements >= 0) ::close(announcements);
}

}  // namespace tessaran
