// host_network.h: how the host describes its network presence and whom it
// lets connect.
//
// HostNetworkBinding is the owner's bind mode; it selects which of the host's
// addresses are advertised and which peers the server admits. HostNetworkInfo
// holds the host's addresses by kind, as the network inspector found them.
// HostNetworkFilter holds the pure classifiers and the admission test that the
// server runs for every new connection. Everything here is a plain value or a
// pure function: safe on any thread, no I/O.
//
//   if (!HostNetworkFilter::allows(peerAddress, HostNetworkBinding::lanOnly)) refuse();
//   HostNetworkFilter::isLANAddress("169.254.10.20");   // true
//   json::decodeText<HostNetworkBinding>("\"lanOnly\"");  // lanOnly; "LAN" fails
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/raw_enum.h"

namespace tessaran {

enum class HostNetworkBinding {
  all,
  lanOnly,
  tailscaleOnly,
};

template <>
struct RawEnumTable<HostNetworkBinding> {
  static constexpr std::array entries{
      RawCase{HostNetworkBinding::all, "all"},
      RawCase{HostNetworkBinding::lanOnly, "lanOnly"},
      RawCase{HostNetworkBinding::tailscaleOnly, "tailscaleOnly"},
  };
};

// The text shown for a mode in the bind-mode picker and the diagnostics: "All", "LAN", "Tailscale".
std::string_view label(HostNetworkBinding binding);
// A mode's identity is its raw text.
inline std::string_view id(HostNetworkBinding binding) { return rawValue(binding); }

enum class HostIPFamily {
  ipv4,
  ipv6,
};

template <>
struct RawEnumTable<HostIPFamily> {
  static constexpr std::array entries{
      RawCase{HostIPFamily::ipv4, "ipv4"},
      RawCase{HostIPFamily::ipv6, "ipv6"},
  };
};

struct HostNetworkAddress {
  // As the system names the interface ("eth0", "lo", "tailscale0"); "unknown"
  // when the name is not UTF-8; "tailscale" for an address that only the
  // Tailscale command-line tool reported.
  std::string interface;
  // Numeric host form, no brackets and no port; an IPv6 address may carry a "%" zone.
  std::string address;
  HostIPFamily family = HostIPFamily::ipv4;

  // interface + "-" + address
  std::string id() const { return interface + "-" + address; }
  bool operator==(const HostNetworkAddress&) const = default;
};

struct HostNetworkInfo {
  std::vector<HostNetworkAddress> all;
  std::vector<HostNetworkAddress> lan;        // members of `all`, in its order
  std::vector<HostNetworkAddress> tailscale;  // members of `all`, then addresses only the Tailscale tool knew
  std::optional<std::string> tailscaleDNSName;  // lower case, no trailing dot
  // Why the interfaces could not be read (the system's text, "Too many open
  // files"): the lists then hold at most what the Tailscale tool reported,
  // and say nothing of the addresses the host has.
  std::optional<std::string> interfaceError;

  bool operator==(const HostNetworkInfo&) const = default;

  // The list that holds the host's usable addresses under a bind mode.
  const std::vector<HostNetworkAddress>& addresses(HostNetworkBinding binding) const;

  // No addresses and no name; one shared value.
  static const HostNetworkInfo& empty();
};

namespace HostNetworkFilter {

// Whether a peer may connect under the bind mode. `remoteHost` is the peer's
// address as text (no brackets, no port), or nothing for a peer that is not a
// host-and-port endpoint, which is admitted. Loopback peers are admitted under
// every mode. An IPv4 peer of a dual-stack listener must be passed in its IPv4
// form ("10.0.0.7", not "::ffff:10.0.0.7"): the mapped text is judged as IPv6.
bool allows(const std::optional<std::string_view>& remoteHost, HostNetworkBinding binding);

// "::1", "127.0.0.1", any IPv4 address in 127/8, or ::1 in any IPv6 spelling.
bool isLoopbackAddress(std::string_view host);

// Private and link-local ranges: 10/8, 172.16/12, 192.168/16, 169.254/16 and
// 127/8 for IPv4, fe80::/10 and fc00::/7 for IPv6, plus "::1". The text is
// taken as it is: a zone suffix, brackets or a port make it no address.
bool isLANAddress(std::string_view host);

// 100.64.0.0/10 or fd7a:115c:a1e0::/48, after host normalisation, zone removed.
bool isTailnetAddress(std::string_view host);

// Whether a listener bound to `listenAddress` takes connections made to
// `address`: "::" takes every address (the server's IPv6 listener is dual
// stack), "0.0.0.0" every IPv4 address, any other address only itself (an
// IPv4-mapped IPv6 address is its IPv4 address; zones are ignored).
bool listenerAccepts(std::string_view listenAddress, std::string_view address);
// Whether it takes connections to 127.0.0.1 or ::1, as the tailnet serve proxy makes them.
bool listenerAcceptsLoopback(std::string_view listenAddress);
// Whether it takes connections to the host's tailnet addresses (`tailnet`, as
// detected), where its MagicDNS name leads: to one of them, or to every IPv4
// address (a tailnet address is among them, detected or not).
bool listenerServesTailnet(std::string_view listenAddress, const std::vector<HostNetworkAddress>& tailnet);

}  // namespace HostNetworkFilter

// What the host may hand to a phone (connect links, the pairing QR code, the
// DNS-SD record), from what it detected: only addresses its listener on
// `listenAddress` accepts, and no scoped address (no URL names it). The LAN
// and tailnet lists also leave loopback out, the phone's own; `all` keeps it
// as the last resort of a host that serves nothing else. The MagicDNS name
// stays while the listener serves the tailnet (listenerServesTailnet()), or
// while the tailnet serve proxy serves it (`tailnetServeProxy`, at its own
// port) and reaches the listener on loopback.
HostNetworkInfo advertisedNetworkInfo(const HostNetworkInfo& detected, std::string_view listenAddress,
                                      bool tailnetServeProxy);
}  // namespace tessaran
