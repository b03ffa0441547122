// network_path_monitor.h: the system's network path as the client's path
// classes need it (usable or not, and over which of wired Ethernet, Wi-Fi
// and cellular), and the monitor that reports it.
//
// A NetworkPathMonitor delivers the current path once it starts, then again
// whenever it changes, on a thread of its own, until cancel(). The Linux
// monitor reads the default routes (/proc/net/route, /proc/net/ipv6_route)
// and the kind of each route's interface (/sys/class/net), and looks again
// whenever the kernel announces a change of links, addresses or routes
// (platform/netlink), and every 30 s in case an announcement was lost.
//
//   auto monitor = LinuxNetworkPathMonitor::create();
//   monitor->start([](NetworkPath path) { ... });   // on the monitor's thread
//   monitor->cancel();                              // no call starts after it returns
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/netlink/network_change_listener.h"

namespace tessaran {

struct NetworkPath {
  // A default route over an interface that is up.
  bool satisfied = false;
  bool usesWiredEthernet = false;
  bool usesWifi = false;
  bool usesCellular = false;

  bool operator==(const NetworkPath&) const = default;
};

class NetworkPathMonitor {
 public:
  using Handler = std::function<void(NetworkPath path)>;
  virtual ~NetworkPathMonitor() = default;

  // Starts delivering to `handler`; call once.
  virtual void start(Handler handler) = 0;
  // Stops delivering and waits for a delivery in progress; idempotent.
  virtual void cancel() = 0;
};

// The path as the files under `procRoot` ("/proc") and `sysRoot` ("/sys")
// describe it now. Interfaces with a "wireless" or "phy80211" entry are Wi-Fi,
// DEVTYPE=wwan is cellular, other Ethernet-type (type 1) interfaces are wired;
// anything else (a tunnel, loopback) adds no kind.
NetworkPath readNetworkPath(const std::filesystem::path& procRoot, const std::filesystem::path& sysRoot);

class LinuxNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  static std::unique_ptr<LinuxNetworkPathMonitor> create(std::filesystem::path procRoot = "/proc",
                                                         std::filesystem::path sysRoot = "/sys");
  ~LinuxNetworkPathMonitor() override;

  void start(Handler handler) override;
  void cancel() override;

 private:
  LinuxNetworkPathMonitor(std::filesystem::path procRoot, std::filesystem::path sysRoot);
  std::filesystem::path procRoot_;
  std::filesystem::path sysRoot_;
  NetworkChangeListener changes_;
};

}  // namespace tessaran
