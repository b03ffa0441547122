// host_bonjour_info.h: what the host advertises besides its address, and the
// TXT record of its Bonjour service.
//
// The record tells a client how to reach and trust the host before it pairs:
// protocol version, TLS and the certificate's fingerprint, the bind mode, the
// port once known, and the names and addresses the runtime found. Pure
// functions of their arguments.
//
//   auto entries = bonjourTXTEntries(security, HostNetworkBinding::all, info, 4280);
//   entries.at("fp");   // 64 lower-case hex digits over TLS
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "host_core/host_network.h"
#include "host_services/host_tls_identity.h"

namespace tessaran {

struct HostBonjourInfo {
  std::string displayName;
  std::optional<std::string> lanHost;
  std::optional<std::string> tailnetDNS;
  std::optional<std::string> tailnetIPv4;
  std::optional<std::string> tailnetIPv6;
  std::optional<std::string> publicScheme;
  std::optional<int> publicPort;

  bool operator==(const HostBonjourInfo&) const = default;
};

// The keys "v", "tls", "bind", "fp" (over TLS), "port" (when given) and, from
// `info`, "displayName", "lanHost", "tailnetDns", "tailnetIPv4",
// "tailnetIPv6", "publicScheme" (trimmed, when not empty) and "publicPort"
// (when above 0).
std::map<std::string, std::string> bonjourTXTEntries(const HostServerSecurity& security, HostNetworkBinding bindMode,
                                                     const std::optional<HostBonjourInfo>& info,
                                                     std::optional<std::uint16_t> port);

}  // namespace tessaran
