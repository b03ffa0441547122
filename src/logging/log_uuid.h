// log_uuid.h: the 128-bit identifiers of log events and spans.
//
// Text form is the canonical upper-case 8-4-4-4-12 form; parsing accepts
// either case. random() makes a version-4 identifier from a per-thread
// generator seeded by the kernel: event ids need to be unique, not secret,
// and the emit path must not pay for a system call per event.
//
//   auto id = LogUUID::random();  id.text().size() == 36
//   LogUUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->text() == "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaran {

struct LogUUID {
  std::array<std::uint8_t, 16> bytes{};

  static LogUUID random();
  static std::optional<LogUUID> parse(std::string_view text);
  std::string text() const;

  friend bool operator==(const LogUUID&, const LogUUID&) = default;
  friend auto operator<=>(const LogUUID&, const LogUUID&) = default;
};

}  // namespace tessaran
