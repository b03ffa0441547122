/*
 * Converts between a key and value map and the length-prefixed strings of a TXT record. encode()
 * silently skips entries the format cannot hold, while decode() rejects the whole record on a bad
 * length.
 */
#include "platform/bonjour/dns_sd_txt_record.h"

namespace tessaran::DNSSDTXTRecord {

namespace {
constexpr std::size_t kMaxStringLength = 255;
}

std::vector<std::uint8_t> encode(const std::map<std::string, std::string>& entries) {
  std::vector<std::uint8_t> data;
  for (const auto& [key, value] : entries) {
    const std::size_t length = key.size() + 1 + value.size();
    if (key.empty() || key.find('=') != std::string::npos || length > kMaxStringLength) continue;
    data.push_back(static_cast<std::uint8_t>(length));
    data.insert(data.end(), key.begin(), key.end());
    data.push_back('=');
    data.insert(data.end(), value.begin(), value.end());
  }
  if (data.empty()) data.push_back(0);
  return data;
}

std::optional<std::map<std::string, std::string>> decode(std::span<const std::uint8_t> data) {
  std::map<std::string, std::string> entries;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t length = data[offset++];
    // offset is already past the length byte and never exceeds the size, so the subtraction cannot
    // wrap. The bytes 05 'v' '=' '1' leave 3 after the length, and 5 > 3 gives nothing.
    if (length > data.size() - offset) return std::nullopt;
    const std::string entry(reinterpret_cast<const char*>(data.data() + offset), length);
    offset += length;
    if (entry.empty()) continue;
    const auto equals = entry.find('=');
    if (equals == 0) continue;  // no key: ignored, as RFC 6763 §6.4 says
    if (equals == std::string::npos) {
      entries.emplace(entry, std::string());
    } else {
      // The split is at the first "=", so "a=b=c" gives key "a" and value "b=c".
      entries.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  return entries;
}

}  // namespace tessaran::DNSSDTXTRecord
