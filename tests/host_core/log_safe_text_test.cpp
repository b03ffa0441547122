/*
 * Checks that arbitrary text becomes one short log line: ends are trimmed, inner controls become
 * question marks, and text with nothing readable gives the fallback.
 */
#include "host_core/detail/log_safe_text.h"

#include <gtest/gtest.h>

namespace tessaran::detail {
namespace {

TEST(LogSafeText, OneShortPrintableLine) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t maxLength;
    std::string expected;
  };
  // The limit excludes the three dots, so "abcdef" cut at 3 yields six characters.
  for (const auto& c : std::vector<Case>{
           {"trimmed", "  broken pipe \n", 160, "broken pipe"},
           {"controls inside", "a\x01" "b\nc", 160, "a?b?c"},
           {"empty gives fallback", " \n ", 160, "unknown error"},
           {"only controls gives fallback", "\x01\x02", 160, "unknown error"},
           {"cut and marked", "abcdef", 3, "abc..."},
           {"exact length kept", "abc", 3, "abc"},
           {"cut counts characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},
       }) {
    EXPECT_EQ(logSafeText(c.input, c.maxLength, "unknown error"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessaran::detail
