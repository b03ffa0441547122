/*
 * Judges addresses given as text, and answers two questions with them: whether a bind mode admits
 * a peer, and which of the host's addresses a listener serves. allows() tests the peer, letting
 * loopback through before it looks at the mode. listenerAccepts() compares bind address and target
 * as 16 IPv6 bytes once wildcards are dealt with; advertisedNetworkInfo() runs the detected lists
 * through it and then decides on the MagicDNS name. Text that does not parse as an address is
 * turned down by the loopback and LAN tests, not reported as an error.
 */
#include "host_core/host_network.h"

#include <algorithm>
#include <iterator>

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
  // Reached only by a value outside the enumerators, from a cast say.
  return {};
}

const std::vector<HostNetworkAddress>& HostNetworkInfo::addresses(HostNetworkBinding binding) const {
  switch (binding) {
    case HostNetworkBinding::lanOnly:
      return lan;
    case HostNetworkBinding::tailscaleOnly:
      return tailscale;
    case HostNetworkBinding::all:
      // Leaves the switch for the shared return, so a value outside the enumerators gets `all`
      // too.
      break;
  }
  return all;
}

const HostNetworkInfo& HostNetworkInfo::empty() {
  // Built once, on the first call, which the language makes safe between threads.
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
    // The mask keeps the upper four bits of the second byte: 172.31.x.x gives 31 & 0xf0 = 16 and
    // passes, 172.32.x.x gives 32 and does not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || b[0] == 127;
  }
  if (auto v6 = parseIPv6Address(host)) {
    const auto& b = *v6;
    // The 0xc0 mask lets the second byte run from 0x80 to 0xbf, which is fe80::/10; 0xfc and 0xfd
    // together are fc00::/7.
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

namespace {

// Without a "%" find() gives npos, and substr() then keeps the whole text.
std::string_view withoutZone(std::string_view address) { return address.substr(0, address.find('%')); }

// An address as IPv6 bytes, IPv4 ones mapped (::ffff:a.b.c.d).
std::optional<std::array<std::uint8_t, 16>> mappedAddress(std::string_view text) {
  if (auto v4 = parseIPv4Address(text)) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[10] = bytes[11] = 0xff;
    std::copy(v4->begin(), v4->end(), bytes.begin() + 12);
    return bytes;
  }
  return parseIPv6Address(text);
}

bool isMappedIPv4(std::string_view text) {
  auto bytes = parseIPv6Address(text);
  return bytes && std::all_of(bytes->begin(), bytes->begin() + 10, [](std::uint8_t byte) { return byte == 0; }) &&
         (*bytes)[10] == 0xff && (*bytes)[11] == 0xff;
}

// 0.0.0.0 or "::".
bool listensEverywhere(std::string_view listen) {
  if (auto v4 = parseIPv4Address(listen)) return *v4 == std::array<std::uint8_t, 4>{};
  auto v6 = parseIPv6Address(listen);
  return v6 && *v6 == std::array<std::uint8_t, 16>{};
}

}  // namespace

bool listenerAccepts(std::string_view listenAddress, std::string_view address) {
  const auto listen = withoutZone(listenAddress);
  const auto target = withoutZone(address);
  if (listensEverywhere(listen)) {
    // "::" is dual stack.
    return parseIPv6Address(listen).has_value() || parseIPv4Address(target).has_value() || isMappedIPv4(target);
  }
  const auto listenBytes = mappedAddress(listen);
  // A bind address that is no numeric address, a host name say, accepts nothing.
  if (!listenBytes) return false;
  const auto targetBytes = mappedAddress(target);
  return targetBytes && *listenBytes == *targetBytes;
}

bool listenerAcceptsLoopback(std::string_view listenAddress) {
  return listenerAccepts(listenAddress, "127.0.0.1") || listenerAccepts(listenAddress, "::1");
}

bool listenerServesTailnet(std::string_view listenAddress, const std::vector<HostNetworkAddress>& tailnet) {
  // Every host on a tailnet has an IPv4 address there, detected or not.
  if (listensEverywhere(withoutZone(listenAddress))) return true;
  // A listener on one address needs a detected tailnet address that matches it; with an empty list
  // the answer is false.
  return std::any_of(tailnet.begin(), tailnet.end(), [listenAddress](const HostNetworkAddress& address) {
    return listenerAccepts(listenAddress, address.address);
  });
}

}  // namespace HostNetworkFilter

HostNetworkInfo advertisedNetworkInfo(const HostNetworkInfo& detected, std::string_view listenAddress,
                                      bool tailnetServeProxy) {
  // The zone is tested here because listenerAccepts() ignores it: a listener on "::" would
  // otherwise let "fe80::1%eth0" through.
  auto served = [listenAddress](const HostNetworkAddress& address) {
    return address.address.find('%') == std::string::npos &&
           HostNetworkFilter::listenerAccepts(listenAddress, address.address);
  };
  auto forPhones = [&served](const HostNetworkAddress& address) {
    return served(address) && !HostNetworkFilter::isLoopbackAddress(address.address);
  };
  // Filled field by field: interfaceError is not carried over, and the name stays absent unless
  // the test below grants it.
  HostNetworkInfo advertised;
  std::copy_if(detected.all.begin(), detected.all.end(), std::back_inserter(advertised.all), served);
  std::copy_if(detected.lan.begin(), detected.lan.end(), std::back_inserter(advertised.lan), forPhones);
  std::copy_if(detected.tailscale.begin(), detected.tailscale.end(), std::back_inserter(advertised.tailscale),
               forPhones);
  if (HostNetworkFilter::listenerServesTailnet(listenAddress, detected.tailscale) ||
      (tailnetServeProxy && HostNetworkFilter::listenerAcceptsLoopback(listenAddress))) {
    advertised.tailscaleDNSName = detected.tailscaleDNSName;
  }
  return advertised;
}

}  // namespace tessaran
