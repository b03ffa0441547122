#include "models/bonjour.h"

#include "base/unicode/unicode.h"

namespace tessaran {

namespace {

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

}  // namespace

std::string TessaranBonjour::normalizedDomain(std::optional<std::string_view> domain) {
  const std::string_view trimmed = unicode::trimmed(domain.value_or(std::string_view()));
  if (trimmed.empty()) return std::string(TessaranBonjour::domain);
  std::string lowered = unicode::lowercased(trimmed);
  if (lowered == "local") return std::string(TessaranBonjour::domain);
  if (!lowered.ends_with('.')) lowered += '.';
  return lowered;
}

std::string BonjourEscapes::unescape(std::string_view serviceName) {
  if (serviceName.find('\\') == std::string_view::npos) return std::string(serviceName);

  std::string result;
  result.reserve(serviceName.size());
  // Bytes of the current run of consecutive escapes. A multi-byte character
  // escaped byte by byte only makes sense as a whole, so the run is judged as
  // a whole: UTF-8 when it is valid UTF-8, else Latin-1 byte by byte.
  std::string run;
  auto flushRun = [&] {
    if (unicode::isValidUtf8(run)) {
      result += run;
    } else {
      // Latin-1 maps each byte to the code point of the same value.
      for (char byte : run) unicode::appendUtf8(result, static_cast<unsigned char>(byte));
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
