// Arbitrary bytes as DNS-SD TXT record data. Besides the sanitizers' checks:
// every key it decodes is non-empty and without "=", and the entries that fit
// a TXT string as "key=value" (a 255-byte key without "=" does not) encode
// and decode to the same entries.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "platform/bonjour/dns_sd_txt_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace txt = tessaran::DNSSDTXTRecord;
  auto entries = txt::decode(std::span(data, size));
  if (!entries) return 0;
  std::map<std::string, std::string> encodable;
  for (const auto& [key, value] : *entries) {
    if (key.empty() || key.find('=') != key.npos || key.size() + value.size() > 255) __builtin_trap();
    if (key.size() + 1 + value.size() <= 255) encodable.emplace(key, value);
  }
  if (txt::decode(txt::encode(encodable)) != encodable) __builtin_trap();
  return 0;
}
