#include "client/network_path_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tessaran {
namespace {

constexpr int kRecheckMilliseconds = 30'000;
constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT

std::string firstLine(const std::filesystem::path& file) {
  std::ifstream stream(file);
  std::string line;
  std::getline(stream, line);
  return line;
}

std::string fileText(const std::filesystem::path& file) {
  std::ifstream stream(file);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

bool isAllZeros(const std::string& hex) { return hex.find_first_not_of('0') == std::string::npos; }

// Interfaces that carry an IPv4 or IPv6 default route.
std::set<std::string> defaultRouteInterfaces(const std::filesystem::path& procRoot) {
  std::set<std::string> interfaces;
  {
    std::ifstream routes(procRoot / "net" / "route");
    std::string line;
    std::getline(routes, line);  // the header
    while (std::getline(routes, line)) {
      std::istringstream fields(line);
      std::string interface, destination, gateway, flags, refCount, use, metric, mask;
      if (!(fields >> interface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
      const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
      if (isAllZeros(destination) && isAllZeros(mask) && (flagBits & kRouteUp) && !(flagBits & kRouteReject)) {
        interfaces.insert(interface);
      }
    }
  }
  {
    std::ifstream routes(procRoot / "net" / "ipv6_route");
    std::string line;
    while (std::getline(routes, line)) {
      std::istringstream fields(line);
      std::string destination, prefixLength, source, sourceLength, nextHop, metric, refCount, use, flags, interface;
      if (!(fields >> destination >> prefixLength >> source >> sourceLength >> nextHop >> metric >> refCount >> use >>
            flags >> interface)) {
        continue;
      }
      const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
      if (isAllZeros(destination) && isAllZeros(prefixLength) && interface != "lo" && (flagBits & kRouteUp) &&
          !(flagBits & kRouteReject)) {
        interfaces.insert(interface);
      }
    }
  }
  return interfaces;
}

}  // namespace

NetworkPath readNetworkPath(const std::filesystem::path& procRoot, const std::filesystem::path& sysRoot) {
  NetworkPath path;
  for (const auto& interface : defaultRouteInterfaces(procRoot)) {
    // A name from a kernel table never holds "/", but stay inside the folder all the same.
    if (interface.find('/') != std::string::npos || interface == "." || interface == "..") continue;
    const auto folder = sysRoot / "class" / "net" / interface;
    const std::string state = firstLine(folder / "operstate");
    if (state != "up" && state != "unknown") continue;
    path.satisfied = true;
    std::error_code ignored;
    const std::string uevent = fileText(folder / "uevent");
    if (std::filesystem::exists(folder / "wireless", ignored) || std::filesystem::exists(folder / "phy80211", ignored) ||
        uevent.find("DEVTYPE=wlan") != std::string::npos) {
      path.usesWifi = true;
    } else if (uevent.find("DEVTYPE=wwan") != std::string::npos) {
      path.usesCellular = true;
    } else if (firstLine(folder / "type") == "1") {
      path.usesWiredEthernet = true;
    }
  }
  return path;
}

std::unique_ptr<LinuxNetworkPathMonitor> LinuxNetworkPathMonitor::create(std::filesystem::path procRoot,
                                                                         std::filesystem::path sysRoot) {
  return std::unique_ptr<LinuxNetworkPathMonitor>(new LinuxNetworkPathMonitor(std::move(procRoot), std::move(sysRoot)));
}

LinuxNetworkPathMonitor::LinuxNetworkPathMonitor(std::filesystem::path procRoot, std::filesystem::path sysRoot)
    : procRoot_(std::move(procRoot)), sysRoot_(std::move(sysRoot)), wakeDescriptor_(::eventfd(0, EFD_CLOEXEC)) {}

LinuxNetworkPathMonitor::~LinuxNetworkPathMonitor() {
  cancel();
  if (wakeDescriptor_ >= 0) ::close(wakeDescriptor_);
}

void LinuxNetworkPathMonitor::start(Handler handler) {
  if (thread_.joinable()) return;
  if (wakeDescriptor_ < 0) {
    // A thread that could not be woken could not be stopped: report the
    // path as it is now and leave it there.
    handler(readNetworkPath(procRoot_, sysRoot_));
    return;
  }
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

void LinuxNetworkPathMonitor::cancel() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeDescriptor_, &one, sizeof one);
  thread_.join();
}

void LinuxNetworkPathMonitor::run(Handler handler) {
  // Without a netlink socket the path is still read every 30 s.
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

  std::optional<NetworkPath> delivered;
  for (;;) {
    const NetworkPath current = readNetworkPath(procRoot_, sysRoot_);
    if (current != delivered) {
      handler(current);
      delivered = current;
    }
    std::array<pollfd, 2> waits{pollfd{wakeDescriptor_, POLLIN, 0}, pollfd{announcements, POLLIN, 0}};
    const int ready = ::poll(waits.data(), waits.size(), kRecheckMilliseconds);
    if (ready < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) break;
    if (waits[1].revents != 0) {
      // Drain the announcements: only the fact that something changed counts.
      std::array<char, 8192> buffer;
      while (::recv(announcements, buffer.data(), buffer.size(), 0) > 0) {
      }
    }
  }
  if (announcements >= 0) ::close(announcements);
}

}  // namespace tessaran
