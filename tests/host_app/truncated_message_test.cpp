/*
 * Checks how text and raw process output become short log messages: the 240 character limit, the
 * fallback for unreadable input, and the replacement of control characters.
 */
#include "host_app/truncated_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaran {
namespace {

// The span only points at the text, which must outlive it; the literals used here do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(TruncatedMessage, UsesTheApplicationsLimitAndFallback) {
  const std::string long300(300, 'x');
  const std::string exact240(240, 'y');
  // Built in place: GCC 12 at -O2 warns about string + literal on a temporary (array-bounds).
  std::string cut(240, 'x');
  cut += "...";
  EXPECT_EQ(truncatedMessage(long300), cut);
  EXPECT_EQ(truncatedMessage(exact240), exact240);
  // Text made only of question marks counts as unreadable, just like the control characters that
  // turn into them.
  for (std::string_view nothingReadable : {"", "   ", "\x01\x02\n", "???"}) {
    EXPECT_EQ(truncatedMessage(nothingReadable), "unknown error") << nothingReadable;
  }
}

TEST(TruncatedMessage, ControlsBecomeQuestionMarksBeforeTrimming) {
  EXPECT_EQ(truncatedMessage("failed\n"), "failed?");
  EXPECT_EQ(truncatedMessage("\tfailed"), "?failed");
  // A zero or negative limit keeps no text, only the dots.
  EXPECT_EQ(truncatedMessage("failed", 0), "...");
  EXPECT_EQ(truncatedMessage("failed", -5), "...");
  EXPECT_EQ(truncatedMessage("", 240, "none"), "none");
}

TEST(TruncatedMessage, ProcessOutput) {
  EXPECT_EQ(truncatedMessage(std::span<const std::uint8_t>()), "unknown error");
  EXPECT_EQ(truncatedMessage(bytes("disk full\n")), "disk full?");
  EXPECT_EQ(truncatedMessage(bytes("\n")), "unknown error");
  // Bytes that are not UTF-8 are reported by their count, here 5.
  const std::vector<std::uint8_t> binary{0xff, 0xfe, 0x00, 0x80, 0xc0};
  EXPECT_EQ(truncatedMessage(binary, 1), "<non-utf8 5B>");  // never cut
}

}  // namespace
}  // namespace tessaran
