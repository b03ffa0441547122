/*
 * Checks how output and errors of child processes are made fit for one line of text. Text is
 * trimmed of blanks, controls become question marks, and the result is cut to a limit or replaced
 * by a fallback. Raw bytes take that path only if they are valid UTF-8, and exceptions go through
 * it with their message.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "host_core/process_output_sanitizer.h"

namespace tessaran {
namespace {

struct TextCase {
  // Also becomes the name of the generated test, so it must be unique and made of letters and
  // digits.
  const char* name;
  std::string input;
  int maxLength;
  std::optional<std::string_view> fallback;
  std::string expected;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// case.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class SanitizeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SanitizeText, GivesTheExpectedLine) {
  const auto& c = GetParam();
  EXPECT_EQ(ProcessOutputSanitizer::sanitize(c.input, c.maxLength, c.fallback), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ProcessOutputSanitizer, SanitizeText,
    ::testing::Values(
        TextCase{"TrailingLineBreakBecomesQuestionMark", "  disk full\n", 240, std::nullopt, "disk full?"},
        TextCase{"OnlyLineBreaksGiveTheFallback", "\n\n", 240, "unknown error", "unknown error"},
        TextCase{"OnlyLineBreaksWithoutFallback", "\n\n", 240, std::nullopt, "??"},
        TextCase{"EmptyWithoutFallback", "", 240, std::nullopt, ""},
        TextCase{"BlanksOnlyGiveTheFallback", " \u00a0\u3000 ", 240, "none", "none"},
        TextCase{"CutAfterTheLimit", "abcdefgh", 5, std::nullopt, "abcde..."},
        TextCase{"NegativeLimitKeepsOnlyTheEllipsis", "abcdefgh", -1, std::nullopt, "..."},
        TextCase{"ExactlyTheLimitIsNotCut", "abcde", 5, std::nullopt, "abcde"},
        TextCase{"FormatCharactersAreControls", "a\u200bb\u00adc", 240, std::nullopt, "a?b?c"},
        TextCase{"TabsAndCarriageReturnsAreControls", "a\tb\r\n", 240, std::nullopt, "a?b??"},
        TextCase{"LimitCountsGraphemeClusters", "e\u0301e\u0301e\u0301", 2, std::nullopt, "e\u0301e\u0301..."},
        TextCase{"FlagsAreOneCharacter", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7x", 1, std::nullopt,
                 "\U0001F1E9\U0001F1EA..."},
        TextCase{"QuestionMarksWithFallbackGiveTheFallback", "\x01\x02", 240, "unknown error", "unknown error"},
        TextCase{"IllFormedBytesReadAsReplacement", "a\xff", 240, std::nullopt, "a\uFFFD"}),
    [](const auto& info) { return info.param.name; });

// The marker carries only the byte count, and neither limit nor fallback applies to it.
TEST(ProcessOutputSanitizer, BytesThatAreNotUtf8GiveTheMarker) {
  EXPECT_EQ(ProcessOutputSanitizer::sanitizeData("\xff\xfe", 240, "unknown error"), "<non-utf8 2B>");
  // Never cut, never the fallback.
  EXPECT_EQ(ProcessOutputSanitizer::sanitizeData(std::string(12, '\xc0'), 1, "x"), "<non-utf8 12B>");
}

TEST(ProcessOutputSanitizer, BytesThatAreUtf8AreSanitisedAsText) {
  EXPECT_EQ(ProcessOutputSanitizer::sanitizeData("", 240, std::nullopt), "");
  EXPECT_EQ(ProcessOutputSanitizer::sanitizeData("", 240, "unknown error"), "unknown error");
  EXPECT_EQ(ProcessOutputSanitizer::sanitizeData("boom\n", 240, "unknown error"), "boom?");
}

TEST(ProcessOutputSanitizer, ErrorsUseTheirDescription) {
  // The line break is replaced before the cut, so it takes one of the four places.
  EXPECT_EQ(ProcessOutputSanitizer::sanitizeError(std::runtime_error("bad\nthing"), 4, std::nullopt), "bad?...");
}

}  // namespace
}  // namespace tessaran
