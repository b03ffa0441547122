#include "host_core/host_network.h"

#include "models/address_classification.h"
#include "models/ip_address.h"

namespace tessaran {

std::string_view label(HostNetworkBinding binding) {
  switch (binding) {
    case HostNetworkBinding::all:
      return "All";
    case HostNetworkBinding::lanOnly:
      return "LAN";
    case HostNetworkBinding::tailscaleOnly:
      return "Tailscale";
  }
  return {};
}

const std::vector<HostNetworkAddress>& HostNetworkInfo::addresses(HostNetworkBinding binding) const {
  switch (binding) {
    case HostNetworkBinding::lanOnly:
      return lan;
    case HostNetworkBinding::tailscaleOnly:
      return tailscale;
    case HostNetworkBinding::all:
      break;
  }
  return all;
}

const HostNetworkInfo& HostNetworkInfo::empty() {
  static const HostNetworkInfo value;
  return value;
}

namespace HostNetworkFilter {

bool isLoopbackAddress(std::string_view host) {
  if (host == "::1" || host == "127.0.0.1") return true;
  if (auto v4 = parseIPv4Address(host)) return (*v4)[0] == 127;
  if (auto v6 = parseIPv6Address(host)) {
    for (std::size_t i = 0; i < 15; ++i) {
      if ((*v6)[i] != 0) return false;
    }
    return (*v6)[15] == 1;
  }
  return false;
}

bool isLANAddress(std::string_view host) {
  if (host == "::1" || host == "127.0.0.1") return true;
  if (auto v4 = parseIPv4Address(host)) {
    const auto& b = *v4;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || b[0] == 127;
  }
  if (auto v6 = parseIPv6Address(host)) {
    const auto& b = *v6;
    return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xfc || b[0] == 0xfd;
  }
  return false;
}

bool isTailnetAddress(std::string_view host) { return TailscaleHost::isTailnetAddress(host); }

bool allows(const std::optional<std::string_view>& remoteHost, HostNetworkBinding binding) {
  if (!remoteHost) return true;
  if (isLoopbackAddress(*remoteHost)) return true;
  switch (binding) {
    case HostNetworkBinding::all:
      return true;
    case HostNetworkBinding::lanOnly:
      return isLANAddress(*remoteHost);
    case HostNetworkBinding::tailscaleOnly:
      return TailscaleHost::isTailscaleHost(*remoteHost);
  }
  return false;
}

}  // namespace HostNetworkFilter
}  // namespace tessaran
