// host_wide_area_dns.h: the host as a DNS-SD service (RFC 6763) in a zone
// master file (RFC 1035, section 5) for the unicast domain "tessaran.internal.".
//
// The zone holds the name server and address records, one "_tessaran._tcp"
// instance with its SRV and TXT records, and a first comment line with a
// content hash. Writing is idempotent: a zone whose content (all but the SOA
// serial) is unchanged is left alone; a changed zone gets the next serial,
// which only ever grows. Serving the zone is left to a DNS server.
//
// Every value that goes into the file is checked first: addresses must parse
// (inet_pton), TXT strings are quoted with every byte outside printable ASCII
// written as \DDD, and a TXT string longer than 255 bytes is refused, so no
// value can add a record or a line of its own.
//
// Synchronous, no lock: callers serialise their calls.
//
//   auto result = HostWideAreaDNS::writeZoneIfChanged({.displayName = "Studio", .port = 4280,
//                                                      .tailnetIPv4 = "100.64.0.1", .tlsEnabled = true});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/typed_error.h"

namespace tessaran {

enum class HostWideAreaDNSErrorCase { invalidAddress, txtStringTooLong };

class HostWideAreaDNSError : public TypedError<HostWideAreaDNSErrorCase> {
 public:
  explicit HostWideAreaDNSError(Case errorCase);
};

struct HostWideAreaDNS {
  struct Result {
    std::string zonePath;
    bool changed = false;
    bool operator==(const Result&) const = default;
  };

  // The values of the zone; the same values feed the Bonjour TXT record.
  struct Inputs {
    std::string displayName;
    int port = 0;
    std::string tailnetIPv4;
    std::optional<std::string> tailnetIPv6;
    std::optional<std::string> tailnetDNS;
    std::optional<std::string> lanHost;
    bool tlsEnabled = false;
    std::optional<std::string> fingerprint;
    std::optional<std::string> bindMode;
    std::optional<std::string> publicScheme;
    std::optional<int> publicPort;
  };

  static constexpr std::string_view zoneOrigin = "tessaran.internal.";
  static constexpr std::string_view zoneFileName = "tessaran.internal.db";
  static constexpr std::string_view serviceType = "_tessaran._tcp";

  // <base folder>/dns/tessaran.internal.db; the base folder is the host's.
  static std::filesystem::path zoneFilePath(const std::filesystem::path& baseDirectory);
  static std::filesystem::path zoneFilePath();

  // Writes the zone when its content changed. Throws HostWideAreaDNSError for
  // bad inputs (nothing is written) and std::system_error when the folder or
  // file cannot be written (the old file stays).
  static Result writeZoneIfChanged(const Inputs& inputs);
  static Result writeZoneIfChanged(const Inputs& inputs, const std::filesystem::path& baseDirectory,
                                   std::string_view computerName, std::chrono::system_clock::time_point now);

  // The whole file. Throws HostWideAreaDNSError for bad inputs.
  static std::string zoneText(const Inputs& inputs, std::int64_t serial);
  static std::string zoneText(const Inputs& inputs, std::int64_t serial, std::string_view computerName);

  // max(YYYYMMDD01 of `now` in local time, previous + 1); previous + 1 when
  // `previous` already carries today's date.
  static std::int64_t nextSerial(std::optional<std::int64_t> previous, std::chrono::system_clock::time_point now);

  static std::string dnsLabel(std::string_view text, std::string_view fallback);
  static std::string contentHash(std::string_view text);

  // The pretty host name (PRETTY_HOSTNAME of /etc/machine-info) when set,
  // else the kernel's host name, else "tessaran".
  static std::string computerName();
};

}  // namespace tessaran
