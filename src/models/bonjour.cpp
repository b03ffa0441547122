#include "models/bonjour.h"

namespace tessaran {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    if (length > 1) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (second < low || second > high) return false;
      for (std::size_t k = 2; k < length; ++k) {
        if (!isContinuation(static_cast<unsigned char>(bytes[i + k]))) return false;
      }
    }
    i += length;
  }
  return true;
}

// The byte named by "\DDD" at `position`, or nothing when no escape starts there.
std::optional<unsigned char> escapeAt(std::string_view text, std::size_t position) {
  if (text[position] != '\\' || text.size() - position < 4) return std::nullopt;
  int value = 0;
  for (std::size_t k = 1; k <= 3; ++k) {
    const char digit = text[position + k];
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + (digit - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<unsigned char>(value);
}

void appendLatin1(std::string& out, unsigned char byte) {
  if (byte < 0x80) {
    out += static_cast<char>(byte);
  } else {
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
}

}  // namespace

std::string BonjourEscapes::unescape(std::string_view serviceName) {
  if (serviceName.find('\\') == std::string_view::npos) return std::string(serviceName);

  std::string result;
  result.reserve(serviceName.size());
  // Bytes of the current run of consecutive escapes. A multi-byte character
  // escaped byte by byte only makes sense as a whole, so the run is judged as
  // a whole: UTF-8 when it is valid UTF-8, else Latin-1 byte by byte.
  std::string run;
  auto flushRun = [&] {
    if (isValidUTF8(run)) {
      result += run;
    } else {
      for (char byte : run) appendLatin1(result, static_cast<unsigned char>(byte));
    }
    run.clear();
  };

  // Escapes are pure ASCII and UTF-8 never reuses ASCII bytes inside a
  // multi-byte character, so walking bytes finds exactly the escapes that
  // walking characters would.
  std::size_t position = 0;
  while (position < serviceName.size()) {
    if (auto byte = escapeAt(serviceName, position)) {
      run += static_cast<char>(*byte);
      position += 4;
      continue;
    }
    flushRun();
    result += serviceName[position];
    ++position;
  }
  flushRun();
  return result;
}

DiscoveredHost::DiscoveredHost(std::string serviceName, std::string serviceType, std::string domain,
                               std::optional<std::string> host, std::optional<std::int64_t> port,
                               std::optional<std::string> displayName, std::optional<std::string> lanHost,
                               std::optional<std::string> tailnetDNS, std::optional<std::string> tailnetIPv4,
                               std::optional<std::string> tailnetIPv6, std::optional<std::string> publicScheme,
                               std::optional<std::int64_t> publicPort, std::optional<bool> tlsEnabled,
                               std::optional<std::string> fingerprint, std::optional<std::string> bindMode)
    : serviceName(std::move(serviceName)),
      serviceType(std::move(serviceType)),
      domain(std::move(domain)),
      host(std::move(host)),
      port(port),
      displayName(std::move(displayName)),
      lanHost(std::move(lanHost)),
      tailnetDNS(std::move(tailnetDNS)),
      tailnetIPv4(std::move(tailnetIPv4)),
      tailnetIPv6(std::move(tailnetIPv6)),
      publicScheme(std::move(publicScheme)),
      publicPort(publicPort),
      tlsEnabled(tlsEnabled),
      fingerprint(std::move(fingerprint)),
      bindMode(std::move(bindMode)) {
  id = this->serviceName + "." + this->serviceType + this->domain + this->host.value_or("") +
       (this->port ? std::to_string(*this->port) : std::string());
}

}  // namespace tessaran
