/*
 * Checks the Unicode text helpers against fixed examples, from single scalars up to whole strings:
 * categories and character sets first, then UTF-8 decoding, grapheme clusters, trimming, case
 * mapping and ASCII shortcuts. Most tests walk a table and print the failing scalar or case name.
 * The ASCII test instead asks ICU for the expected answer at run time, so the fast path and the
 * database can't drift apart. The tests share no state and may run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <map>
#include <string>

#include "base/unicode/unicode.h"

namespace tessaran::unicode {
namespace {

using ::testing::ElementsAre;

TEST(Unicode, GeneralCategoriesComeFromTheCharacterDatabase) {
  struct Case {
    char32_t scalar;
    GeneralCategory category;
  };
  // U+2028 and U+2029 have categories of their own, apart from the space separators, and U+0085 is
  // a control. U+10FFFF is a noncharacter, which the database lists as unassigned.
  const Case cases[] = {
      {U'A', GeneralCategory::uppercaseLetter},   {U'\u00e9', GeneralCategory::lowercaseLetter},
      {U'\u0301', GeneralCategory::nonspacingMark}, {U'\u0663', GeneralCategory::decimalNumber},
      {U'\u00bd', GeneralCategory::otherNumber},   {U'-', GeneralCategory::dashPunctuation},
      {U'\u00a0', GeneralCategory::spaceSeparator}, {U'\u2028', GeneralCategory::lineSeparator},
      {U'\u2029', GeneralCategory::paragraphSeparator}, {U'\u0085', GeneralCategory::control},
      {U'\u200b', GeneralCategory::format},        {U'\U0001F600', GeneralCategory::otherSymbol},
      {U'\U000F0000', GeneralCategory::privateUse}, {U'\U0010FFFF', GeneralCategory::unassigned},
  };
  // Streams print a char32_t badly or not at all, hence the cast: a failure then shows the code
  // point in hex.
  for (const auto& c : cases) EXPECT_EQ(generalCategory(c.scalar), c.category) << std::hex << static_cast<std::uint32_t>(c.scalar);
}

// ASCII is answered without ICU (so that starts never load it): every
// ASCII scalar must answer as the character database does.
TEST(Unicode, AsciiScalarsAnswerAsTheCharacterDatabase) {
  // The categories ASCII has, by their short names.
  const std::map<GeneralCategory, std::string> names = {
      {GeneralCategory::control, "Cc"},           {GeneralCategory::spaceSeparator, "Zs"},
      {GeneralCategory::decimalNumber, "Nd"},     {GeneralCategory::uppercaseLetter, "Lu"},
      {GeneralCategory::lowercaseLetter, "Ll"},   {GeneralCategory::currencySymbol, "Sc"},
      {GeneralCategory::openPunctuation, "Ps"},   {GeneralCategory::closePunctuation, "Pe"},
      {GeneralCategory::mathSymbol, "Sm"},        {GeneralCategory::dashPunctuation, "Pd"},
      {GeneralCategory::modifierSymbol, "Sk"},    {GeneralCategory::connectorPunctuation, "Pc"},
      {GeneralCategory::otherPunctuation, "Po"},
  };
  for (char32_t scalar = 0; scalar < 0x80; ++scalar) {
    const auto code = static_cast<UChar32>(scalar);
    // Goes through ICU's short names, such as "Lu" for 'A', so the check doesn't depend on
    // GeneralCategory using the same numeric values as ICU's enum.
    const char* expected = u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, u_charType(code), U_SHORT_PROPERTY_NAME);
    const auto found = names.find(generalCategory(scalar));
    // Has to be an ASSERT, because the next line dereferences the iterator. It also fails for a
    // category that no ASCII scalar has.
    ASSERT_NE(found, names.end()) << std::hex << code;
    EXPECT_EQ(found->second, expected) << std::hex << code;
    // The mask has one bit for each category, so a nonzero overlap means letter, mark or number.
    // '_' is connector punctuation and comes out false.
    EXPECT_EQ(isAlphanumeric(scalar), (U_GET_GC_MASK(code) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0)
        << std::hex << code;
    EXPECT_EQ(isNumeric(scalar), u_getIntPropertyValue(code, UCHAR_NUMERIC_TYPE) != U_NT_NONE) << std::hex << code;
  }
}

// Control here is wider than the C0 and C1 codes: the soft hyphen, zero-width space, direction
// mark, byte order mark and the tag U+E0001 are format characters (Cf) and count too.
TEST(Unicode, ControlIsCcAndCf) {
  for (char32_t scalar : {U'\0', U'\t', U'\x1f', U'\x7f', U'\u0085', U'\u00ad', U'\u200b', U'\u200e', U'\ufeff', U'\U000E0001'}) {
    EXPECT_TRUE(isControl(scalar)) << std::hex << static_cast<std::uint32_t>(scalar);
  }
  // U+2028 breaks a line but is category Zl, so it isn't a control.
  for (char32_t scalar : {U' ', U'a', U'~', U'\u00a0', U'\u2028', U'\U0001F600'}) {
    EXPECT_FALSE(isControl(scalar)) << std::hex << static_cast<std::uint32_t>(scalar);
  }
}

TEST(Unicode, WhitespaceAndNewlinesAreZsPlusTheLineBreaks) {
  // Tab and U+0085 are in this set and in isControl as well, so the order in which a caller
  // applies the two checks matters.
  for (char32_t scalar : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u1680', U'\u2003',
                          U'\u2028', U'\u2029', U'\u202f', U'\u3000'}) {
    EXPECT_TRUE(isWhitespaceOrNewline(scalar)) << std::hex << static_cast<std::uint32_t>(scalar);
  }
  // Zero-width space and the Mongolian vowel separator are Cf, not Zs; the
  // other C0 controls are not in the set either.
  for (char32_t scalar : {U'\0', U'\x1c', U'\x1f', U'\u200b', U'\u180e', U'\ufeff', U'a', U'_'}) {
    EXPECT_FALSE(isWhitespaceOrNewline(scalar)) << std::hex << static_cast<std::uint32_t>(scalar);
  }
}

TEST(Unicode, AlphanumericAndNumericScalars) {
  // Marks and letter-like numbers count: U+0301 is a combining accent, U+2167 a Roman numeral.
  for (char32_t scalar : {U'a', U'Z', U'7', U'\u00e9', U'\u0301', U'\u0663', U'\u4e2d', U'\u2167'}) {
    EXPECT_TRUE(isAlphanumeric(scalar)) << std::hex << static_cast<std::uint32_t>(scalar);
  }
  for (char32_t scalar : {U'-', U'.', U' ', U'_', U'[', U'\U0001F600', U'\u200b'}) {
    EXPECT_FALSE(isAlphanumeric(scalar)) << std::hex << static_cast<std::uint32_t>(scalar);
  }
  // Numeric is more than decimal digits: the fraction U+00BD and the Roman numeral U+2167 pass as
  // well.
  for (char32_t scalar : {U'0', U'9', U'\u0663', U'\u00bd', U'\u2167'}) EXPECT_TRUE(isNumeric(scalar));
  for (char32_t scalar : {U'a', U'-', U' ', U'\u00e9'}) EXPECT_FALSE(isNumeric(scalar));
}

TEST(Unicode, Utf8ValidityAndReplacement) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("plain ascii"));
  // Validity concerns the encoding alone: U+10FFFF is unassigned, yet its four bytes are well
  // formed.
  EXPECT_TRUE(isValidUtf8("h\u00e9llo \u4e2d \U0001F600 \U0010FFFF"));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Decoded naively, c0 af would give 0x2F, a slash; ed a0 80 would give the surrogate U+D800; and
  // f4 90 80 80 would give 0x110000, one past the last code point.
  const Case bad[] = {
      {"lone continuation", "\x80"},       {"overlong slash", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},       {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"truncated at end", "ok\xe2\x82"},  {"truncated before ascii", "\xe2\x82x"},
      {"invalid byte", "\xff"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(isValidUtf8(c.bytes)) << c.name;
    // Ill-formed bytes read as U+FFFD and never as whitespace or control.
    EXPECT_TRUE(anyScalar(c.bytes, [](char32_t s) { return s == U'\ufffd'; })) << c.name;
    EXPECT_FALSE(anyScalar(c.bytes, isControl)) << c.name;
  }
  // One replacement per maximal ill-formed subsequence: the truncated
  // three-byte sequence is one, the following ASCII letter survives.
  EXPECT_EQ(scalars("\xe2\x82x"), U"\ufffdx");
  // Neither byte can begin a sequence, so each is replaced by itself.
  EXPECT_EQ(scalars("\xff\xfe"), U"\ufffd\ufffd");
}

// The four scalars take one, two, three and four bytes, so each UTF-8 length is decoded and
// encoded once.
TEST(Unicode, ScalarsRoundTripThroughUtf8) {
  const std::string text = "a\u00e9\u4e2d\U0001F600";
  std::string rebuilt;
  for (char32_t scalar : scalars(text)) appendUtf8(rebuilt, scalar);
  EXPECT_EQ(rebuilt, text);
  std::string replaced;
  // A surrogate is no scalar value. Encoding it as it stands would give ed a0 80, which
  // isValidUtf8 rejects, so U+FFFD is written.
  appendUtf8(replaced, 0xd800);
  EXPECT_EQ(replaced, "\ufffd");
}

TEST(Unicode, CharactersAreExtendedGraphemeClusters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  };
  // Four regional indicators pair up into two flags, and the joiners bind five scalars, 18 bytes
  // in all, into one family. Ill-formed bytes count one for each replacement.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"crlf is one", "a\r\nb", 3},
      {"lf cr is two", "\n\r", 2},
      {"combining accent", "e\u0301", 1},
      {"skin tone", "\U0001F44D\U0001F3FD", 1},
      {"two flags", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},
      {"zwj family", "\U0001F468\u200d\U0001F469\u200d\U0001F467", 1},
      {"hangul jamo", "\u1100\u1161\u11a8", 1},
      {"ill-formed bytes", "\xff\xfe", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.name;
  EXPECT_THAT(characters("ae\u0301\r\n\U0001F44D\U0001F3FD"),
              ElementsAre("a", "e\u0301", "\r\n", "\U0001F44D\U0001F3FD"));
}

TEST(Unicode, HasAtMostCharactersCountsCharactersNotBytes) {
  std::string accented;
  // Each round adds three bytes and two scalars but one character: 768 bytes and 512 scalars make
  // 256 characters, exactly the limit.
  for (int i = 0; i < 256; ++i) accented += "e\u0301";
  EXPECT_TRUE(hasAtMostCharacters(accented, 256));
  EXPECT_FALSE(hasAtMostCharacters(accented + "x", 256));
  EXPECT_TRUE(hasAtMostCharacters(std::string(256, 'x'), 256));
  EXPECT_FALSE(hasAtMostCharacters(std::string(257, 'x'), 256));
  EXPECT_TRUE(hasAtMostCharacters("", 0));
}

TEST(Unicode, TrimmingRemovesTheWhitespaceSetAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The ill-formed tail e2 80 is also how U+2028 begins, so a scan from the end must not take it
  // for a separator. The space before it is then inside the text and stays.
  const Case cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"ascii", " \t\n a b \r\n", "a b"},
      {"unicode spaces", "\u00a0\u3000\u2028x\u2029\u0085\u202f", "x"},
      {"only whitespace", " \u2003\n", ""},
      {"zero width space stays", "\u200bx\u200b", "\u200bx\u200b"},
      {"ill-formed tail stays", "x \xe2\x80", "x \xe2\x80"},
      {"lone continuation stays", "\x80 ", "\x80"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.text), c.expected) << c.name;
}

// Final sigma depends on its neighbours, so the mapping needs the whole string and can't work
// scalar by scalar.
TEST(Unicode, LowercasingIsFullAndLocaleIndependent) {
  EXPECT_EQ(lowercased("MiXeD 123"), "mixed 123");
  EXPECT_EQ(lowercased("\u00c9COLE"), "\u00e9cole");
  // No Turkish tailoring: I becomes i, and the dotted capital keeps its dot
  // as a combining mark (the full mapping, not the simple one).
  EXPECT_EQ(lowercased("I\u0130"), "ii\u0307");
  // Context-sensitive final sigma.
  EXPECT_EQ(lowercased("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");
  EXPECT_EQ(lowercased(""), "");
}

TEST(Unicode, UppercasingIsFullAndLocaleIndependent) {
  EXPECT_EQ(uppercased("mixed 123"), "MIXED 123");
  // The full mapping grows the text: sharp s becomes two letters.
  EXPECT_EQ(uppercased("stra\u00dfe"), "STRASSE");
  // No Turkish tailoring: i becomes I without a dot.
  EXPECT_EQ(uppercased("i\u00e9"), "I\u00c9");
  EXPECT_EQ(uppercased(""), "");
}

}  // namespace
}  // namespace tessaran::unicode

namespace tessaran::unicode {
namespace {
TEST(Unicode, AsciiChecksAndCaseFolding) {
  // A high byte in the word-at-a-time part and in the tail.
  EXPECT_TRUE(isAscii(""));
  // 26 bytes: with eight-byte words, 0x7f, the highest ASCII value, falls in the two-byte tail.
  EXPECT_TRUE(isAscii("GET /v1/protocol HTTP/1.1\x7f"));
  EXPECT_FALSE(isAscii("abcdefgh\xC3\xA9"));
  // The literal is split because 'a' is a hex digit and would otherwise extend the \xA9 escape.
  EXPECT_FALSE(isAscii("\xC3\xA9" "abcdefghijk"));
  EXPECT_TRUE(equalsIgnoringAsciiCase("Content-Length", "content-LENGTH"));
  // One is a prefix of the other, so comparing only the shared length would wrongly match.
  EXPECT_FALSE(equalsIgnoringAsciiCase("Content-Length", "Content-Lengt"));
  // Only ASCII letters fold: "[" is not "{", and no other script folds.
  EXPECT_FALSE(equalsIgnoringAsciiCase("[", "{"));
  // The encodings c3 89 and c3 a9 differ only in bit 0x20, as ASCII letter pairs do, so folding by
  // that bit alone would match them. The same holds for "[" and "{".
  EXPECT_FALSE(equalsIgnoringAsciiCase("\u00c9", "\u00e9"));
}

// The newline turns into "?" before trimming and so survives at the end; trimming first would lose
// it. No-break spaces aren't controls and are trimmed.
TEST(UnicodeLines, ControlsBecomeMarksBeforeTrimmingAndCutsCountCharacters) {
  EXPECT_EQ(controlsReplacedAndTrimmed("  failed\n"), "failed?");
  EXPECT_EQ(controlsReplacedAndTrimmed("\tfailed "), "?failed");
  EXPECT_EQ(controlsReplacedAndTrimmed(" \u00a0 "), "");
  EXPECT_EQ(truncatedToCharacters("abc", 3), "abc");
  // The dots come on top of the limit: a limit of 3 can give six characters. Text that just fits
  // gets none.
  EXPECT_EQ(truncatedToCharacters("abcd", 3), "abc...");
  EXPECT_EQ(truncatedToCharacters("e\u0301e\u0301", 1), "e\u0301...");
  EXPECT_EQ(truncatedToCharacters("a", 0), "...");
}
}  // namespace
}  // namespace tessaran::unicode
