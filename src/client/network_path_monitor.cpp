/*
 * Derives the network path from the kernel's text files and reports it when it differs.
 * defaultRouteInterfaces() collects interface names from the two route tables, and
 * readNetworkPath() keeps those that are up and merges their kinds into one value. The monitor
 * repeats the whole reading on each callback from changes_, keeping nothing between readings but
 * the last delivered path.
 */
#include "client/network_path_monitor.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tessaran {
namespace {

constexpr std::chrono::seconds kRecheckInterval{30};
constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT

// A missing or empty file gives an empty string, so an interface without a readable operstate is
// later skipped as not up.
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

// True for "00000000", false for "0000A8C0". An empty string would also pass, but fields read with
// >> are never empty.
bool isAllZeros(const std::string& hex) { return hex.find_first_not_of('0') == std::string::npos; }

// Interfaces that carry an IPv4 or IPv6 default route.
std::set<std::string> defaultRouteInterfaces(const std::filesystem::path& procRoot) {
  // A set, so an interface with both an IPv4 and an IPv6 default route is looked at once.
  std::set<std::string> interfaces;
  {
    std::ifstream routes(procRoot / "net" / "route");
    std::string line;
    std::getline(routes, line);  // the header
    while (std::getline(routes, line)) {
      std::istringstream fields(line);
      std::string interface, destination, gateway, flags, refCount, use, metric, mask;
      if (!(fields >> interface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
      // Flags are hexadecimal: "0003" has the up bit and no reject bit and counts, "0201" has both
      // and does not.
      const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
      if (isAllZeros(destination) && isAllZeros(mask) && (flagBits & kRouteUp) && !(flagBits & kRouteReject)) {
        interfaces.insert(interface);
      }
    }
  }
  {
    std::ifstream routes(procRoot / "net" / "ipv6_route");
    std::string line;
    // Unlike the IPv4 table, this one has no header line, and the interface name is the last of
    // ten fields instead of the first.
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
    // Some drivers, tunnels among them, never report an operational state and stay at "unknown"
    // while working.
    if (state != "up" && state != "unknown") continue;
    // Set before the kind is known, so a tunnel alone gives a satisfied path with no kind. Flags
    // add up over interfaces: Wi-Fi and Ethernet together set both.
    path.satisfied = true;
    std::error_code ignored;
    const std::string uevent = fileText(folder / "uevent");
    // Wireless checks come before the type test because Wi-Fi interfaces also have type 1 and
    // would pass as wired. The error_code overload keeps an interface that vanishes meanwhile from
    // throwing.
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
    : procRoot_(std::move(procRoot)), sysRoot_(std::move(sysRoot)), changes_(kRecheckInterval) {}

// The callback held by changes_ uses a bare `this`, so it must be stopped before the paths it
// reads are destroyed.
LinuxNetworkPathMonitor::~LinuxNetworkPathMonitor() { cancel(); }

void LinuxNetworkPathMonitor::start(Handler handler) {
  // Every call of the listener's handler comes from its one thread, so `delivered` needs no lock.
  changes_.start([this, handler = std::move(handler), delivered = std::optional<NetworkPath>()]() mutable {
    const NetworkPath current = readNetworkPath(procRoot_, sysRoot_);
    // An empty optional equals no path, so the first reading is delivered even when all its fields
    // are false.
    if (current == delivered) return;
    handler(current);
    delivered = current;
  });
}

void LinuxNetworkPathMonitor::cancel() { changes_.cancel(); }

}  // namespace tessaran
