#include "models/pairing_input_security.h"

#include "base/unicode/unicode.h"

namespace tessaran::PairingInputSecurity {

std::optional<std::string> sanitizePairingCode(std::optional<std::string_view> code) {
  if (!code) return std::nullopt;
  const auto trimmed = unicode::trimmed(*code);
  if (trimmed.empty() || !unicode::hasAtMostCharacters(trimmed, kMaxPairingCodeLength)) return std::nullopt;
  if (containsControlCharacters(trimmed)) return std::nullopt;
  std::string digits;
  // Whole characters: a digit carrying a combining mark is not a digit.
  for (auto character : unicode::characters(trimmed)) {
    if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') digits += character[0];
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

std::optional<std::string> sanitizeDeviceName(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  const auto trimmed = unicode::trimmed(*name);
  if (trimmed.empty() || !unicode::hasAtMostCharacters(trimmed, kMaxDeviceNameLength)) return std::nullopt;
  // The name is stored and shown; bytes that are not text have no place in it.
  if (containsControlCharacters(trimmed) || !unicode::isValidUtf8(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool containsControlCharacters(std::string_view text) { return unicode::anyScalar(text, unicode::isControl); }

}  // namespace tessaran::PairingInputSecurity
