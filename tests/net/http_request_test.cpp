/*
 * Checks how the text of a request head becomes an HTTPRequest or is refused, by handing strings
 * to parseRequestHead and comparing the result with an expected request or with nullopt. The heads
 * come without the blank line that ends them in a connection, since the parser refuses a head that
 * still carries a trailing line end. Larger sets of cases are tables whose row names are printed
 * on failure. Two tests compare rules that must agree: the ASCII path with the Unicode path, and
 * the bytes the reader refuses early with those the parser refuses. The rest call the path,
 * length, header lookup and method text functions directly, and no state is shared between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_head_fields.h"
#include "net/http_request.h"

namespace tessaran {
namespace {

using Headers = std::map<std::string, std::string>;

// Puts CR LF before each field instead of after it, so the result has no trailing line end, which
// the parser would refuse. With the single field "A: 1" the head becomes the request line, CR LF,
// then "A: 1".
std::string withFields(const std::string& requestLine, const std::vector<std::string>& fields) {
  std::string head = requestLine;
  for (const auto& field : fields) head += "\r\n" + field;
  return head;
}

TEST(HTTPRequestHead, ParsesTheBasicRequest) {
  auto request = parseRequestHead("GET /v1/protocol HTTP/1.1\r\nHost: a");
  ASSERT_TRUE(request);
  // The last, empty member is the body: a parsed head brings none, and comparing whole requests
  // would show one that was filled in by mistake.
  EXPECT_EQ(*request, (HTTPRequest{HTTPMethod::get, "/v1/protocol", Headers{{"Host", "a"}}, {}}));
}

TEST(HTTPRequestHead, AcceptedHeads) {
  struct Row {
    const char* name;
    std::string head;
    HTTPMethod method;
    std::string path;
    Headers headers;
  };
  // Names and values are expected as sent, apart from trimming: "content-length" keeps its lower
  // case and "0005" its zeros. In the X-Tab row the no-break space is trimmed too, because that
  // non-ASCII character puts the whole head under the Unicode rules, while the tab inside the
  // value stays.
  const std::vector<Row> rows = {
      {"runs of spaces in the request line", "POST  /a   HTTP/1.0", HTTPMethod::post, "/a", {}},
      {"DELETE", "DELETE /v1/sessions/1 HTTP/1.1", HTTPMethod::delete_, "/v1/sessions/1", {}},
      {"query kept in the path", "GET /v1/simulators?x=1 HTTP/1.1", HTTPMethod::get, "/v1/simulators?x=1", {}},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a", HTTPMethod::get, "/", {{"Host", "a"}}},
      {"leading space is no continuation", "GET / HTTP/1.1\r\nA: 1\r\n B: 2", HTTPMethod::get, "/",
       {{"A", "1"}, {"B", "2"}}},
      {"a bare LF ends a line like CR LF", "GET / HTTP/1.1\nA: 1\r\nB: 2\nC: 3", HTTPMethod::get, "/",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"blank lines before the request line", "\r\n\nGET / HTTP/1.1\r\nA: 1", HTTPMethod::get, "/", {{"A", "1"}}},
      {"value with a tab, trimmed of spaces", "GET / HTTP/1.1\r\nX-Tab: \t a\tb \u00a0", HTTPMethod::get, "/",
       {{"X-Tab", "a\tb"}}},
      {"value holds a colon", "GET / HTTP/1.1\r\nHost: a:4280", HTTPMethod::get, "/", {{"Host", "a:4280"}}},
      {"empty value", "GET / HTTP/1.1\r\nX-Empty:", HTTPMethod::get, "/", {{"X-Empty", ""}}},
      {"Content-Length with leading zeros", "POST / HTTP/1.1\r\ncontent-length: 0005", HTTPMethod::post, "/",
       {{"content-length", "0005"}}},
      {"non-ASCII path", "GET /caf%C3%A9/\u00e9 HTTP/1.1", HTTPMethod::get, "/caf%C3%A9/\u00e9", {}},
  };
  for (const auto& row : rows) {
    auto request = parseRequestHead(row.head);
    // Ends the test at the first refused row, because the lines below dereference the optional.
    ASSERT_TRUE(request) << row.name;
    EXPECT_EQ(request->method, row.method) << row.name;
    EXPECT_EQ(request->path, row.path) << row.name;
    EXPECT_EQ(request->headers, row.headers) << row.name;
  }
}

TEST(HTTPRequestHead, RefusedHeads) {
  // Rows with an Authorization field after an odd separator check that the parser neither splits
  // there nor drops the character: either would let the head through, the first with an extra
  // field. The NUL row passes its length, sizeof less the literal's own terminator, since a string
  // built from the pointer alone would stop at the embedded NUL.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"empty", ""},
      {"only line ends", "\r\n\n\r"},
      {"invalid UTF-8", "GET /\xC3\x28 HTTP/1.1"},
      {"version HTTP/2", "GET / HTTP/2"},
      {"version in lower case", "GET / http/1.1"},
      {"method in lower case", "get / HTTP/1.1"},
      {"HEAD", "HEAD / HTTP/1.1"},
      {"PUT", "PUT / HTTP/1.1"},
      {"OPTIONS", "OPTIONS / HTTP/1.1"},
      {"two pieces", "GET /"},
      {"four pieces", "GET / HTTP/1.1 extra"},
      {"tab separates nothing", "GET\t/ HTTP/1.1"},
      {"absolute form", "GET http://host/ HTTP/1.1"},
      {"asterisk form", "OPTIONS * HTTP/1.1"},
      {"dot segment", "GET /a/../b HTTP/1.1"},
      {"escaped dot segment", "GET /a/%2e%2E/b HTTP/1.1"},
      {"fragment", "GET /a#b HTTP/1.1"},
      {"backslash", "GET /a\\b HTTP/1.1"},
      {"escaped slash", "GET /a%2Fb HTTP/1.1"},
      {"broken escape", "GET /a%zz HTTP/1.1"},
      {"control character in the path", "GET /a\x01 HTTP/1.1"},
      {"no-break space in the path", "GET /a\u00a0b HTTP/1.1"},
      {"field without a colon", "GET / HTTP/1.1\r\nHost"},
      {"empty name", "GET / HTTP/1.1\r\n: a"},
      {"name with a space inside", "GET / HTTP/1.1\r\nX Y: a"},
      {"non-ASCII name", "GET / HTTP/1.1\r\nX-\u00e9: a"},
      {"name with a separator", "GET / HTTP/1.1\r\nX(1): a"},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f"},
      {"U+0001 in a value", "GET / HTTP/1.1\r\nX: a\x01"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b", sizeof("GET / HTTP/1.1\r\nX: a\0b") - 1)},
      {"C1 control in a value", "GET / HTTP/1.1\r\nX: a\u0090"},
      {"format character in a value", "GET / HTTP/1.1\r\nX: a\u200bb"},
      // A line ends at CR LF or a bare LF alone: any other line end of
      // some parser stays inside the line and refuses the head.
      {"VT inside a value", "GET / HTTP/1.1\r\nX-Note: a\vAuthorization: Bearer T"},
      {"FF inside a value", "GET / HTTP/1.1\r\nX-Note: a\fAuthorization: Bearer T"},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nX-Note: a\rAuthorization: Bearer T"},
      {"NEL inside a value", "GET / HTTP/1.1\r\nX-Note: a\u0085Authorization: Bearer T"},
      {"LINE SEPARATOR inside a value", "GET / HTTP/1.1\r\nX-Note: a\u2028Authorization: Bearer T"},
      {"PARAGRAPH SEPARATOR inside a value", "GET / HTTP/1.1\r\nX-Note: a\u2029Authorization: Bearer T"},
      {"VT after the request line", "GET / HTTP/1.1\vAuthorization: Bearer T"},
      {"bare CR after the request line", "GET / HTTP/1.1\rAuthorization: Bearer T"},
      {"VT before a name", "GET / HTTP/1.1\r\n\vAuthorization: Bearer T"},
      {"VT ending a value of a non-ASCII head", "GET /\u00e9 HTTP/1.1\r\nAuthorization: Bearer T\v"},
      {"NEL before a name", "GET / HTTP/1.1\r\n\u0085Authorization: Bearer T"},
      {"bare CR ending the head", "GET / HTTP/1.1\r\nA: 1\r"},
      {"bare CR ending a non-ASCII head", "GET /\u00e9 HTTP/1.1\r\nA: 1\r"},
      {"blank line after the request line", "GET / HTTP/1.1\r\n\r\nAuthorization: Bearer T"},
      {"blank line of bare LFs between fields", "GET / HTTP/1.1\r\nA: 1\n\nAuthorization: Bearer T"},
      {"line end ending the head", "GET / HTTP/1.1\r\nA: 1\n"},
      {"repeated field", "GET / HTTP/1.1\r\nHost: a\r\nHost: a"},
      {"repeated field in another case", "GET / HTTP/1.1\r\nHost: a\r\nhost: b"},
      {"Content-Length with a plus", "POST / HTTP/1.1\r\nContent-Length: +5"},
      {"Content-Length with a minus", "POST / HTTP/1.1\r\nContent-Length: -5"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1 2"},
      {"list of lengths", "POST / HTTP/1.1\r\nContent-Length: 5,5"},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:"},
      {"Transfer-Encoding identity", "POST / HTTP/1.1\r\nTransfer-Encoding: identity"},
      {"Transfer-Encoding empty", "POST / HTTP/1.1\r\ntransfer-encoding:"},
      {"Transfer-Encoding chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked"},
  };
  // A refusal carries no reason, so a row shows only that its head is refused, not by which rule.
  // To keep a row meaningful, let its head break just the rule it is named after.
  for (const auto& [name, head] : rows) EXPECT_EQ(parseRequestHead(head), std::nullopt) << name;
}

// Heads of ASCII bytes take a path of their own; one non-ASCII byte anywhere
// sends the whole head through the Unicode rules. Both must decide alike.
TEST(HTTPRequestHead, AsciiAndUnicodeHeadsDecideAlike) {
  // These rows hold ASCII bytes only, or the first parse below would not take the ASCII path. They
  // mix valid and refused heads without saying which is which, as the test asks for agreement and
  // not for a given result.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"plain", "GET /v1/host HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t"},
      {"spaces and tabs around names and values", "GET / HTTP/1.1\r\n \tHost\t : \t a b\t "},
      {"VT and FF inside lines", "GET / HTTP/1.1\r\nA: 1\vB: 2\fC: 3"},
      {"bare CR inside a line, bare LF ending one", "GET / HTTP/1.1\rA: 1\nB: 2"},
      {"bare LF", "GET / HTTP/1.1\nA: 1\nB: 2"},
      {"blank line after the request line", "GET / HTTP/1.1\r\n\r\nA: 1"},
      {"VT around a name", "GET / HTTP/1.1\r\n\vA\v: 1"},
      {"repeat in another case", "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2"},
      {"repeat of Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1\r\nCONTENT-LENGTH: 1"},
      {"bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1x"},
      {"Transfer-Encoding in upper case", "POST / HTTP/1.1\r\nTRANSFER-ENCODING: chunked"},
      {"control in a value", "GET / HTTP/1.1\r\nX: a\x1f"},
      {"DEL in a name", "GET / HTTP/1.1\r\nX\x7f: a"},
      {"no colon", "GET / HTTP/1.1\r\nX"},
      {"no request line", "\r\n\r\n"},
      {"bad path", "GET /a/./b HTTP/1.1"},
      {"CR CR LF", "GET / HTTP/1.1\r\r\nA: 1"},
      {"a line of blanks after the request line", "GET / HTTP/1.1\r\n \t \r\nA: 1"},
      {"a colon alone", "GET / HTTP/1.1\r\n:"},
      {"blanks, then a colon", "GET / HTTP/1.1\r\n \t: a"},
      {"a second name after blanks", "GET / HTTP/1.1\r\nA b: 1"},
      {"a name with nothing after it", "GET / HTTP/1.1\r\nA  "},
      {"blanks alone in a value", "GET / HTTP/1.1\r\nA: \t \r\nB:\t1\t"},
      {"Content-Length in mixed case", "POST / HTTP/1.1\r\ncOnTeNt-LeNgTh: 7"},
      {"a name that hashes near Content-Length", "POST / HTTP/1.1\r\nContent-Lengtx: x"},
  };
  for (const auto& [name, head] : rows) {
    const auto ascii = parseRequestHead(head);
    // The extra field is valid and non-ASCII; without it both results must match.
    auto unicode = parseRequestHead(head + "\r\nX-Note: caf\u00e9");
    // The erased count of 1 proves that the added field was really parsed. Erasing it leaves just
    // the row's own fields, so that the two requests can be equal.
    if (unicode) {
      EXPECT_EQ(unicode->headers.erase("X-Note"), 1u) << name;
    }
    // Two empty optionals compare equal, so a head refused by both paths passes, while one refused
    // by a single path fails.
    EXPECT_EQ(ascii, unicode) << name;
  }
  // Outside ASCII, whitespace is Unicode's: a no-break space around a name is trimmed.
  auto request = parseRequestHead("GET / HTTP/1.1\r\n\u00a0Host\u00a0: a");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers, (Headers{{"Host", "a"}}));
  // Once the no-break space is trimmed the second name is "host", which repeats "Host" in another
  // case. Trimming therefore has to come before the check for repeats.
  EXPECT_EQ(parseRequestHead("GET / HTTP/1.1\r\nHost: a\r\n\u00a0host: b"), std::nullopt);
}

// The request reader refuses a head at the first byte no head may hold,
// without waiting for its end: wherever such a byte stands, in a head of
// ASCII or one the Unicode rules read, the parser refuses the head too. So
// does it a CR before anything but a LF.
TEST(HTTPRequestHead, NoHeadHoldsAByteTheReaderRefusesEarly) {
  // The @ marks where the byte goes, and each pattern holds exactly one. With the mark taken out
  // every pattern is a valid head, so a refusal can only come from what was put in its place.
  const std::vector<std::pair<const char*, std::string>> places = {
      {"before the request line", "@\r\nGET / HTTP/1.1\r\nX: a"},
      {"in the method", "G@ET / HTTP/1.1\r\nX: a"},
      {"in the path", "GET /@ HTTP/1.1\r\nX: a"},
      {"between the pieces", "GET @/ HTTP/1.1\r\nX: a"},
      {"in the version", "GET / HTTP/1.1@\r\nX: a"},
      {"before a name", "GET / HTTP/1.1\r\n@X: a"},
      {"in a name", "GET / HTTP/1.1\r\nX@: a"},
      {"in a value", "GET / HTTP/1.1\r\nX: a@b"},
      {"ending a value", "GET / HTTP/1.1\r\nX: a@"},
  };
  std::vector<std::string> refused;
  // The counter is wider than a byte on purpose: an unsigned char would wrap from 255 to 0 and the
  // loop would never end.
  for (unsigned byte = 0; byte < 256; ++byte) {
    // The count-and-character constructor makes a string of length one even for NUL, which a C
    // string would turn into an empty one.
    if (!http_head::mayAppearInHead(static_cast<unsigned char>(byte))) refused.emplace_back(1, static_cast<char>(byte));
  }
  // The sum is 43. Without this check, a predicate that began to allow more bytes would quietly
  // shrink the list, and the loops below would pass while testing less.
  EXPECT_EQ(refused.size(), 29u + 1 + 2 + 11);  // controls but tab, CR and LF; DEL; C0, C1; F5...FF
  refused.emplace_back("\rX");  // a CR before anything but a LF
  for (const auto& [place, pattern] : places) {
    for (const auto& bytes : refused) {
      std::string head = pattern;
      head.replace(head.find('@'), 1, bytes);
      EXPECT_EQ(parseRequestHead(head), std::nullopt) << place << " " << ::testing::PrintToString(bytes);
      // The added field matters for the ASCII bytes, such as NUL or DEL, which would otherwise
      // meet only the ASCII path. A byte like FF already makes the head non-ASCII in the check
      // above.
      EXPECT_EQ(parseRequestHead(head + "\r\nX-Note: caf\u00e9"), std::nullopt)
          << place << " " << ::testing::PrintToString(bytes) << ", Unicode rules";
    }
  }
}

TEST(HTTPRequestHead, AtMostOneHundredFields) {
  std::vector<std::string> fields;
  // The names X-0 to X-99 all differ, since a repeated name is refused by itself. The field added
  // later, X-100, is new as well, so its refusal comes from the count of 101.
  for (int i = 0; i < 100; ++i) fields.push_back("X-" + std::to_string(i) + ": v");
  auto hundred = parseRequestHead(withFields("GET / HTTP/1.1", fields));
  ASSERT_TRUE(hundred);
  EXPECT_EQ(hundred->headers.size(), 100u);
  fields.push_back("X-100: v");
  EXPECT_EQ(parseRequestHead(withFields("GET / HTTP/1.1", fields)), std::nullopt);
}

TEST(HTTPRequestHead, TargetOfAtMost2048Characters) {
  // The slash counts towards the limit: 1 + 2047 = 2048 characters, and one more "a" makes 2049.
  const std::string at2048 = "/" + std::string(2047, 'a');
  EXPECT_TRUE(isAcceptableRequestPath(at2048));
  EXPECT_FALSE(isAcceptableRequestPath(at2048 + "a"));
  // Characters, not bytes: 2,047 two-scalar characters (e and a combining acute) pass.
  std::string combined = "/";
  // Each pair is three bytes and two scalars but one character. The finished path has 6,142 bytes
  // and 4,095 scalars, yet 2,048 characters, so a limit counted in either of the other units would
  // refuse it.
  for (int i = 0; i < 2047; ++i) combined += "e\u0301";
  EXPECT_TRUE(isAcceptableRequestPath(combined));
  EXPECT_FALSE(isAcceptableRequestPath(combined + "e"));
  EXPECT_TRUE(parseRequestHead("GET " + at2048 + " HTTP/1.1"));
  // An acceptable path starts with a slash, which neither the empty path nor "a/b" does.
  EXPECT_FALSE(isAcceptableRequestPath(""));
  EXPECT_FALSE(isAcceptableRequestPath("a/b"));
}

TEST(HTTPRequestHead, ContentLength) {
  struct Row {
    std::optional<std::string_view> value;
    std::int64_t expected;
  };
  // An absent length means 0, whereas a present but empty or blank one is unusable and gives -1.
  // Spaces and tabs around the digits are trimmed, but only ASCII digits count. The largest 64-bit
  // value is still read exactly; one more gives -1 instead of wrapping round.
  const std::vector<Row> rows = {
      {std::nullopt, 0}, {"0", 0},   {"0005", 5},           {" \t12 ", 12},  {"", -1},
      {"  ", -1},        {"+5", -1}, {"-5", -1},            {"1 2", -1},     {"5,5", -1},
      {"0x10", -1},      {"\u0663", -1 /* ARABIC-INDIC DIGIT THREE */},      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},   {"99999999999999999999999", -1},
  };
  for (const auto& row : rows) EXPECT_EQ(parseContentLength(row.value), row.expected) << row.value.value_or("absent");
}

TEST(HTTPRequest, HeaderLookupIgnoresLetterCase) {
  // One name is stored in mixed case and one in lower case, so the lookups below succeed only if
  // both the stored and the requested name are folded.
  HTTPRequest request{.headers = {{"Sec-WebSocket-Key", "k"}, {"host", "h"}}};
  EXPECT_EQ(request.header("sec-websocket-key"), "k");
  EXPECT_EQ(request.header("HOST"), "h");
  EXPECT_EQ(request.header("Upgrade"), std::nullopt);
  // A name outside ASCII (as only a hand-built request holds) takes the full
  // lower-case mapping: the KELVIN SIGN lowers to "k".
  HTTPRequest unusual{.headers = {{"\u212Aey", "v"}}};
  EXPECT_EQ(unusual.header("KEY"), "v");
  EXPECT_EQ(unusual.header("\u212Aey"), "v");
}

TEST(HTTPMethod, TextIsExactAndCaseSensitive) {
  // The text is the method's name as sent in a request, without the underscore that the enumerator
  // needs because delete is a C++ keyword. Unlike header names, "Get" matches nothing.
  EXPECT_EQ(fromRaw<HTTPMethod>("DELETE"), HTTPMethod::delete_);
  EXPECT_EQ(fromRaw<HTTPMethod>("Get"), std::nullopt);
  EXPECT_EQ(rawValue(HTTPMethod::post), "POST");
}

}  // namespace
}  // namespace tessaran
