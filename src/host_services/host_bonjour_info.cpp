/*
 * Collects the TXT entries in two stages: first those derived from the host's security, bind mode
 * and port, then, if `info` is given, the optional names and addresses. A value that isn't
 * available leaves its key out instead of adding an empty entry.
 */
#include "host_services/host_bonjour_info.h"

#include "base/unicode/unicode.h"

namespace tessaran {

std::map<std::string, std::string> bonjourTXTEntries(const HostServerSecurity& security, HostNetworkBinding bindMode,
                                                     const std::optional<HostBonjourInfo>& info,
                                                     std::optional<std::uint16_t> port) {
  std::map<std::string, std::string> entries{
      {"v", "1"},
      {"tls", security.isTLS() ? "1" : "0"},
      {"bind", std::string(rawValue(bindMode))},
  };
  if (auto fingerprint = certificateFingerprint(security)) entries["fp"] = *fingerprint;
  if (port) entries["port"] = std::to_string(*port);
  if (!info) return entries;

  // Taking an optional lets the plain displayName string share this path with the optional fields.
  // A value of nothing but whitespace is treated like a missing one.
  auto addTrimmed = [&entries](const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    auto trimmed = unicode::trimmed(*value);
    if (!trimmed.empty()) entries[key] = std::string(trimmed);
  };
  addTrimmed("displayName", info->displayName);
  addTrimmed("lanHost", info->lanHost);
  addTrimmed("tailnetDns", info->tailnetDNS);
  addTrimmed("tailnetIPv4", info->tailnetIPv4);
  addTrimmed("tailnetIPv6", info->tailnetIPv6);
  addTrimmed("publicScheme", info->publicScheme);
  if (info->publicPort && *info->publicPort > 0) entries["publicPort"] = std::to_string(*info->publicPort);
  return entries;
}

}  // namespace tessaran
