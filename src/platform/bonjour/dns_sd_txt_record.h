// dns_sd_txt_record.h: the TXT record data of a DNS-SD service (RFC 6763 §6):
// per entry one length byte and "key=value". Pure functions.
//
//   auto bytes = DNSSDTXTRecord::encode({{"v", "1"}, {"tls", "1"}});   // 03 'v' '=' '1' 05 't' 'l' 's' '=' '1'
//   auto entries = DNSSDTXTRecord::decode(bytes);                      // the map again
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessaran::DNSSDTXTRecord {

// One entry per key, in the map's order. An entry whose "key=value" exceeds
// the 255 bytes of a TXT string, or whose key is empty or holds "=", is left
// out rather than cut. No entries give the one zero byte RFC 6763 asks for.
std::vector<std::uint8_t> encode(const std::map<std::string, std::string>& entries);

// The entries of TXT record data; a string without "=" gives the key with an
// empty value, a repeated key keeps its first value (RFC 6763 §6.4). Nothing
// when a length byte runs past the end.
std::optional<std::map<std::string, std::string>> decode(std::span<const std::uint8_t> data);

}  // namespace tessaran::DNSSDTXTRecord
