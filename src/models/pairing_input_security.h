// pairing_input_security.h: cleans the pairing code and device name that a
// phone submits when it pairs. Pure functions that never fail or log: the
// cleaned text, or nothing when the input must be refused.
//
//   PairingInputSecurity::sanitizePairingCode(" 123-456 ")   // "123456"
//   PairingInputSecurity::sanitizeDeviceName("  Ana's iPad ") // "Ana's iPad"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaran::PairingInputSecurity {

// Limits in characters (extended grapheme clusters).
inline constexpr std::size_t kMaxPairingCodeLength = 128;  // before filtering
inline constexpr std::size_t kMaxDeviceNameLength = 256;

// The ASCII digits of the trimmed code, in order; every other character is
// dropped. Nothing when the trimmed code is empty, too long, holds a control
// character, or has no digit.
std::optional<std::string> sanitizePairingCode(std::optional<std::string_view> code);

// The trimmed name, unchanged inside. Nothing when it is empty, too long,
// holds a control character, or is not well-formed UTF-8.
std::optional<std::string> sanitizeDeviceName(std::optional<std::string_view> name);

// Whether any scalar is a control character (Unicode categories Cc and Cf).
bool containsControlCharacters(std::string_view text);

}  // namespace tessaran::PairingInputSecurity
