/*
 * Walks the system's interface list once, writing IPv4 addresses straight into the result and IPv6
 * ones into a side list that is appended afterwards, then fills the LAN and tailnet lists from the
 * merged one. When the interfaces cannot be read, the result is empty.
 */
#include "host_app/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>

namespace tessaran {
namespace {

bool usable(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return ip != 0 && (ip >> 24) != 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_UNSPECIFIED(&ip) && !IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip) &&
           !IN6_IS_ADDR_V4MAPPED(&ip);
  }
  return false;
}

}  // namespace

HostNetworkInfo reachableLocalAddresses() {
  HostNetworkInfo info;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return info;
  std::vector<HostNetworkAddress> ipv6;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // An entry may carry no address at all, so the null test must come before usable(), which
    // reads the family through the pointer.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 || !usable(entry->ifa_addr)) continue;
    const bool isIPv4 = entry->ifa_addr->sa_family == AF_INET;
    char text[NI_MAXHOST];
    socklen_t length = isIPv4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(entry->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    auto& list = isIPv4 ? info.all : ipv6;
    auto sameAddress = [&](const HostNetworkAddress& known) { return known.address == text; };
    // An address found on two interfaces keeps the name of the first.
    if (std::none_of(list.begin(), list.end(), sameAddress)) {
      list.push_back({entry->ifa_name, text, isIPv4 ? HostIPFamily::ipv4 : HostIPFamily::ipv6});
    }
  }
  ::freeifaddrs(interfaces);
  info.all.insert(info.all.end(), ipv6.begin(), ipv6.end());
  for (const auto& address : info.all) {
    if (HostNetworkFilter::isLANAddress(address.address)) info.lan.push_back(address);
    if (HostNetworkFilter::isTailnetAddress(address.address)) info.tailscale.push_back(address);
  }
  return info;
}

}  // namespace tessaran
