/*
 * Table tests for the text checks that pairing input, URL hosts, URL paths and IP addresses go
 * through. The sanitizing functions return the cleaned text, or nullopt when the input is refused,
 * while the predicates answer yes or no. Many rows sit in pairs on either side of a limit or an
 * order of steps, so a changed expectation usually means a changed rule.
 */
#include <gtest/gtest.h>

#include "models/ip_address.h"
#include "models/pairing_input_security.h"
#include "models/url_host_security.h"
#include "models/url_path_security.h"

namespace tessaran {
namespace {

// An expected nullopt means the input is refused. The input is a std::string, not a C string, so a
// row can hold a NUL byte in the middle.
struct TextCase {
  const char* name;
  std::string input;
  std::optional<std::string> expected;
};

// Repeats a piece of several bytes, which the std::string fill constructor can't do. A count of
// zero or less gives an empty string.
std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Trimming comes first, then the refusal of control characters, then the dropping of anything that
// is not an ASCII digit. That is why a tab at the edge is harmless but one between digits refuses
// the code. " 12 34-56 " becomes "123456", and a code left with no digits is nullopt. Text that is
// too long is refused, not cut. Filtering works on whole characters: "1" plus a combining mark
// goes as one unit, leaving "23".
TEST(PairingInputSecurity, PairingCodeKeepsOnlyAsciiDigits) {
  const TextCase cases[] = {
      {"spaces and dashes dropped", " 12 34-56 ", "123456"},
      {"plain", "042917", "042917"},
      {"letters only", "abcdef", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \u00a0\n", std::nullopt},
      {"128 digits", std::string(128, '7'), std::string(128, '7')},
      {"129 digits", std::string(129, '7'), std::nullopt},
      {"inner tab is a control character", "123\t456", std::nullopt},
      {"outer tabs are trimmed first", "\t123456\t", "123456"},
      {"zero width space", "123\u200b456", std::nullopt},
      {"non-ascii digits dropped", "\u0661\u0662\u0663", std::nullopt},
      {"a digit with a combining mark is no digit", "1\u0301 23", "23"},
      {"fullwidth digits dropped", "\uff11\uff12 34", "34"},
  };
  for (const auto& c : cases) EXPECT_EQ(PairingInputSecurity::sanitizePairingCode(c.input), c.expected) << c.name;
  EXPECT_EQ(PairingInputSecurity::sanitizePairingCode(std::nullopt), std::nullopt);
}

// The limit of 256 counts characters as a reader sees them, not bytes or code points. "e" plus
// U+0301 is one character in three bytes, so 256 of them pass at 768 bytes and one more fails.
// Invisible format characters refuse the name instead of being removed, so the caller never gets a
// silently altered one.
TEST(PairingInputSecurity, DeviceNameIsTrimmedAndOtherwiseKept) {
  const TextCase cases[] = {
      {"trimmed, inside kept", "  Ana's  iPad \n", "Ana's  iPad"},
      {"non-ascii letters kept", "Zo\u00eb\u2019s t\u00e9l\u00e9phone", "Zo\u00eb\u2019s t\u00e9l\u00e9phone"},
      {"zero width space", "iPad\u200b", std::nullopt},
      {"zero width joiner inside", "i\u200dPad", std::nullopt},
      {"bidi override", "\u202eiPad", std::nullopt},
      {"inner newline is a control character", "i\nPad", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "\u2003\u2028", std::nullopt},
      {"256 characters", std::string(256, 'n'), std::string(256, 'n')},
      {"257 characters", std::string(257, 'n'), std::nullopt},
      {"256 accented characters", repeated("e\u0301", 256), repeated("e\u0301", 256)},
      {"257 accented characters", repeated("e\u0301", 257), std::nullopt},
      {"ill-formed UTF-8", "iPad\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PairingInputSecurity::sanitizeDeviceName(c.input), c.expected) << c.name;
  // A missing value is accepted as an argument and gives nullopt, the same as a refused one.
  EXPECT_EQ(PairingInputSecurity::sanitizeDeviceName(std::nullopt), std::nullopt);
}

TEST(PairingInputSecurity, ControlCharactersAreCcAndCf) {
  EXPECT_FALSE(PairingInputSecurity::containsControlCharacters("plain text, \u00e9 \U0001F600"));
  // The explicit length of 3 keeps the NUL and the "b"; a plain literal would end after "a".
  EXPECT_TRUE(PairingInputSecurity::containsControlCharacters(std::string("a\0b", 3)));
  EXPECT_TRUE(PairingInputSecurity::containsControlCharacters("a\u0085"));
  EXPECT_TRUE(PairingInputSecurity::containsControlCharacters("\ufeffa"));
}

// Outer whitespace and trailing dots are removed before validation, so "host.example..." passes
// while "a..b" does not, and "..." fails because nothing remains. Capitals are kept. A bare IPv6
// address gains brackets, and brackets around anything else are refused. Ports, user parts and
// zones are refused, not stripped. In the last row a C string reader would stop at the NUL and see
// a valid 10.0.0.1.
TEST(URLHostSecurity, NormalizedHost) {
  // The sum is 3 * 64 + 61 = 253. Adding one "a" makes the last label 62 long, still within 63, so
  // the 254 row fails on total length alone.
  const std::string label63(63, 'a');
  // Four labels of 63 and one "a": 4 * 64 + 1 = 257; trim to 253 and 254.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  const TextCase cases[] = {
      {"spaces, capitals and trailing dot", "  My-Mac.Local. ", "My-Mac.Local"},
      {"several trailing dots", "host.example...", "host.example"},
      {"unicode whitespace trimmed", "\u3000host\u2028", "host"},
      {"single label", "localhost", "localhost"},
      {"punycode", "xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"dotted IPv4", "192.168.1.10", "192.168.1.10"},
      {"unbracketed IPv6 gets brackets", "fe80::1", "[fe80::1]"},
      {"bracketed IPv6 unchanged", "[fd7a:115c:a1e0::1]", "[fd7a:115c:a1e0::1]"},
      {"IPv6 with IPv4 tail", "::ffff:10.0.0.1", "[::ffff:10.0.0.1]"},
      {"63-character label", label63 + ".com", label63 + ".com"},
      {"253 characters", name253, name253},
      {"empty brackets", "[]", std::nullopt},
      {"bracketed IPv4", "[10.0.0.1]", std::nullopt},
      {"bracketed with port", "[::1]:8080", std::nullopt},
      {"unclosed bracket", "[::1", std::nullopt},
      {"closing bracket only", "::1]", std::nullopt},
      {"IPv6 zone", "fe80::1%eth0", std::nullopt},
      {"name with port", "host.local:4280", std::nullopt},
      {"IPv4 with port", "10.0.0.1:4280", std::nullopt},
      {"user part", "user@host", std::nullopt},
      {"percent", "host%20name", std::nullopt},
      {"underscore", "my_host.local", std::nullopt},
      {"label starts with dash", "-host.local", std::nullopt},
      {"label ends with dash", "host-.local", std::nullopt},
      {"two dots in a row", "a..b", std::nullopt},
      {"leading dot", ".host", std::nullopt},
      {"only dots", "...", std::nullopt},
      {"inner space", "my host", std::nullopt},
      {"slash", "host/path", std::nullopt},
      {"backslash", "host\\path", std::nullopt},
      {"query", "host?x", std::nullopt},
      {"fragment", "host#x", std::nullopt},
      {"zero width space", "ho\u200bst", std::nullopt},
      {"non-ascii letter", "h\u00f6st.local", std::nullopt},
      {"64-character label", std::string(64, 'a') + ".com", std::nullopt},
      {"254 characters", name253 + "a", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", " \t ", std::nullopt},
      {"NUL inside", std::string("10.0.0.1\0x", 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(URLHostSecurity::normalizedHost(c.input), c.expected) << c.name;
}

// These predicates don't normalize. "a." is false here although normalizedHost accepts a trailing
// dot after removing it, and an IPv6 literal must come without its brackets.
TEST(URLHostSecurity, Predicates) {
  EXPECT_TRUE(URLHostSecurity::isValidDNSName("a.b-c.d1"));
  EXPECT_FALSE(URLHostSecurity::isValidDNSName(""));
  EXPECT_FALSE(URLHostSecurity::isValidDNSName("a."));
  EXPECT_TRUE(URLHostSecurity::isValidIPv6Literal("::"));
  EXPECT_TRUE(URLHostSecurity::isValidIPv6Literal("2001:db8::8a2e:370:7334"));
  EXPECT_FALSE(URLHostSecurity::isValidIPv6Literal("[::1]"));
  EXPECT_FALSE(URLHostSecurity::isValidIPv6Literal("1.2.3.4"));
  EXPECT_FALSE(URLHostSecurity::isValidIPv6Literal("1::2::3"));
  EXPECT_TRUE(URLHostSecurity::containsControlOrWhitespace("a\u00a0b"));
  EXPECT_TRUE(URLHostSecurity::containsControlOrWhitespace("a\u200eb"));
  EXPECT_FALSE(URLHostSecurity::containsControlOrWhitespace("a-b.c"));
}

TEST(IPAddress, ParsesWithInetPton) {
  EXPECT_EQ(parseIPv4Address("192.168.0.1"), (std::array<std::uint8_t, 4>{192, 168, 0, 1}));
  // Short forms, leading zeros and surrounding text are all refused, so an address has a single
  // accepted reading.
  for (const char* bad : {"10.1", "256.0.0.1", "1.2.3.4.", " 1.2.3.4", "010.0.0.1", "::1", ""}) {
    EXPECT_EQ(parseIPv4Address(bad), std::nullopt) << bad;
  }
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  EXPECT_EQ(parseIPv6Address("::1"), loopback);
  // The six characters hold a NUL after "::1". Passing them on as a C string would parse as
  // loopback, so the full length has to be checked first.
  EXPECT_EQ(parseIPv6Address(std::string("::1\0:2", 6)), std::nullopt);
  EXPECT_EQ(parseIPv6Address(std::string(100, ':')), std::nullopt);
}

TEST(URLPathSecurity, ControlOrWhitespace) {
  EXPECT_FALSE(URLPathSecurity::containsControlOrWhitespace("/v1/simulators/ABC-123/sessions"));
  // The list covers a plain space, a tab, a no-break space, a line separator, a zero width space
  // and DEL, so both ASCII and wider Unicode must be recognized.
  for (const char* path : {"/a b", "/a\tb", "/a\u00a0b", "/a\u2028", "/\u200b", "/a\x7f"}) {
    EXPECT_TRUE(URLPathSecurity::containsControlOrWhitespace(path)) << path;
  }
}

// An escape is unsafe when it decodes to a slash, backslash, "#", "?", NUL or another control
// character, or when two hex digits do not follow the percent sign. Either case of hex digit
// counts. Escaped spaces and UTF-8 bytes such as %C3%A9 are fine. The last row needs the scan to
// go on after a harmless %20.
TEST(URLPathSecurity, UnsafePercentEscapes) {
  struct Case {
    const char* path;
    bool unsafe;
  };
  const Case cases[] = {
      {"", false},           {"/v1/host", false},   {"/a%20b", false},  {"/a%7e%7E", false},  {"/caf%C3%A9", false},
      {"/a%2Fb", true},      {"/a%2fb", true},      {"/a%5Cb", true},   {"/a%00", true},      {"/a%1F", true},
      {"/a%7F", true},       {"/a%23", true},       {"/a%3F", true},    {"/a%", true},        {"/a%2", true},
      {"/a%zz", true},       {"/a%2G", true},       {"/ok%20/bad%2F", true},
  };
  for (const auto& c : cases) EXPECT_EQ(URLPathSecurity::containsUnsafePercentEscape(c.path), c.unsafe) << c.path;
}

// A segment counts when it is exactly "." or ".." after decoding, so "%2e%2e" and ".%2e" match but
// "..." and ".hidden" do not. A malformed escape in the path also gives true, since its segment
// can't be decided. Scanning ends at "?", so neither dots nor bad escapes in the query matter.
TEST(URLPathSecurity, DotSegments) {
  struct Case {
    const char* path;
    bool dot;
  };
  const Case cases[] = {
      {"/v1/host", false},
      {"/v1/./host", true},
      {"/v1/../host", true},
      {"/..", true},
      {".", true},
      {"/v1/%2e%2e/host", true},
      {"/v1/%2E%2E/host", true},
      {"/v1/.%2e/host", true},
      {"/v1/%2E./host", true},
      {"/v1/%2e/host", true},
      {"/v1/%zz/host", true},
      {"/v1/a%2/host", true},
      {"/v1/a%", true},
      {"/v1/.hidden", false},
      {"/v1/a...b", false},
      {"/v1/...", false},
      {"/v1/%2e%2e%2e", false},
      {"/v1/host?next=/../x", false},
      {"/v1/host?q=%zz", false},
      {"//double//slash", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(URLPathSecurity::containsDotSegment(c.path), c.dot) << c.path;
}

}  // namespace
}  // namespace tessaran
