// Arbitrary bytes as the TXT record of a found host, parsed into a
// DiscoveredHost. Besides the sanitizers' checks: parsing never fails, the
// display name is always there, and every field the record fills holds only
// what its rule admits (a port in 1...65535, a 64-digit lower-case
// fingerprint, a known bind mode or scheme, hosts without brackets, white
// space or "/", texts of valid UTF-8 and at most 256 characters).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "base/unicode/unicode.h"
#include "check.h"
#include "client/discovered_host.h"
#include "platform/bonjour/dns_sd_txt_record.h"

namespace {

using tessaran::fuzz::check;
namespace unicode = tessaran::unicode;

void checkText(const std::optional<std::string>& text) {
  if (!text) return;
  check(!text->empty());
  check(unicode::isValidUtf8(*text));
  check(unicode::hasAtMostCharacters(*text, 256));
  check(!unicode::anyScalar(*text, [](char32_t scalar) { return unicode::isControl(scalar); }));
}

void checkHost(const std::optional<std::string>& host) {
  checkText(host);
  if (!host) return;
  check(host->find_first_of("[]/\\?# ") == std::string::npos);
}

void checkPort(const std::optional<std::int64_t>& port) { check(!port || (*port >= 1 && *port <= 65535)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = tessaran::DNSSDTXTRecord::decode(std::span(data, size));
  if (!entries) return 0;
  const auto host = tessaran::discoveredHost("Studio\\032Mac", "_tessaran._tcp.", "local.", *entries);
  check(host.displayName.has_value());
  checkText(host.displayName);
  checkHost(host.host);
  checkHost(host.lanHost);
  checkHost(host.tailnetDNS);
  checkHost(host.tailnetIPv4);
  checkHost(host.tailnetIPv6);
  checkPort(host.port);
  checkPort(host.publicPort);
  check(!host.publicScheme || *host.publicScheme == "http" || *host.publicScheme == "https");
  check(!host.bindMode || *host.bindMode == "all" || *host.bindMode == "lan" || *host.bindMode == "tailscale");
  if (host.fingerprint) {
    check(host.fingerprint->size() == 64);
    check(host.fingerprint->find_first_not_of("0123456789abcdef") == std::string::npos);
  }
  return 0;
}
