/*
 * Checks the server side of the WebSocket opening handshake: which requests count as an upgrade,
 * which key and version are accepted, and the bytes of the 101 answer. Nearly every test starts
 * from one valid request and changes single headers, so a different result can be traced to that
 * change. Recognising an upgrade, naming a reason for refusal and building the response are
 * separate calls, and the tables check that the last two agree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/websocket_upgrade.h"
#include "net/support/test_io.h"

namespace tessaran {
namespace {

using namespace WebSocketUpgrade;
using Headers = std::map<std::string, std::string>;

// 24 base64 characters ending in two padding signs hold 6 * 3 - 2 = 16 bytes, the length a key
// must have.
constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455, section 1.3

// Starts from a valid upgrade request and applies the overrides by exact header name; a name not
// in the base set is added.
HTTPRequest upgradeRequest(Headers overrides = {}, HTTPMethod method = HTTPMethod::get) {
  Headers headers = {{"Host", "host"},
                     {"Upgrade", "websocket"},
                     {"Connection", "Upgrade"},
                     {"Sec-WebSocket-Version", "13"},
                     {"Sec-WebSocket-Key", kSampleKey}};
  for (auto& [name, value] : overrides) {
    // Removal needs a marker of its own, since an empty value is a case under test and differs
    // from a header that is not there.
    if (value == "<absent>") {
      headers.erase(name);
    } else {
      headers[name] = value;
    }
  }
  return {method, "/v1/simulators/A/video", headers, {}};
}

using testing::textOf;

TEST(WebSocketUpgrade, AcceptValueOfTheRfcSampleKey) {
  // One call takes the key itself, the other finds it in the request's headers; both must reach
  // the same value.
  EXPECT_EQ(acceptValue(kSampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(webSocketAcceptValue(upgradeRequest()), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketUpgrade, SwitchingProtocolsBytes) {
  auto response = webSocketUpgradeResponse(upgradeRequest());
  ASSERT_TRUE(response);
  EXPECT_EQ(textOf(response->serialized()),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Connection: Upgrade\r\n"
            "Content-Length: 0\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

TEST(WebSocketUpgrade, WhatCountsAsAnUpgradeRequest) {
  struct Row {
    const char* name;
    Headers headers;
    HTTPMethod method;
    bool upgrade;
  };
  // Connection is read as a comma-separated list with blanks around the pieces ignored. One
  // malformed piece spoils the whole list even when a good upgrade token stands beside it:
  // "Upgrade," ends in an empty piece and is refused.
  const std::vector<Row> rows = {
      {"plain", {}, HTTPMethod::get, true},
      {"list with blanks, mixed-case Upgrade value", {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket "}},
       HTTPMethod::get, true},
      {"lower-case upgrade token", {{"Connection", "upgrade"}}, HTTPMethod::get, true},
      {"trailing comma", {{"Connection", "Upgrade,"}}, HTTPMethod::get, false},
      {"leading comma", {{"Connection", ",upgrade"}}, HTTPMethod::get, false},
      {"blank piece", {{"Connection", "keep-alive, ,Upgrade"}}, HTTPMethod::get, false},
      {"empty value", {{"Connection", ""}}, HTTPMethod::get, false},
      {"parameter after a semicolon", {{"Connection", "upgrade;q=1"}}, HTTPMethod::get, false},
      {"character above 127", {{"Connection", "upgrade, caf\u00e9"}}, HTTPMethod::get, false},
      {"no upgrade token", {{"Connection", "keep-alive"}}, HTTPMethod::get, false},
      {"no Connection", {{"Connection", "<absent>"}}, HTTPMethod::get, false},
      {"no Upgrade", {{"Upgrade", "<absent>"}}, HTTPMethod::get, false},
      {"other protocol", {{"Upgrade", "h2c"}}, HTTPMethod::get, false},
      {"POST", {}, HTTPMethod::post, false},
      {"DELETE", {}, HTTPMethod::delete_, false},
  };
  for (const auto& row : rows) EXPECT_EQ(isWebSocketUpgrade(upgradeRequest(row.headers, row.method)), row.upgrade) << row.name;
}

TEST(WebSocketUpgrade, RejectionReasons) {
  struct Row {
    const char* name;
    Headers headers;
    std::string reason;
  };
  // The version is judged before the key, so the row with both wrong reports the version. Twenty
  // base64 characters hold 15 bytes, and 24 with one padding sign hold 17. In the spare-bits row
  // "R" replaces "Q": it sets a bit that belongs to no byte, so a lenient decoder would take two
  // spellings for one key.
  const std::vector<Row> rows = {
      {"version 8", {{"Sec-WebSocket-Version", "8"}}, "unsupported_ws_version"},
      {"list of versions", {{"Sec-WebSocket-Version", "13, 8"}}, "unsupported_ws_version"},
      {"no version", {{"Sec-WebSocket-Version", "<absent>"}}, "unsupported_ws_version"},
      {"version and key both wrong", {{"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Key", "x"}},
       "unsupported_ws_version"},
      {"no key", {{"Sec-WebSocket-Key", "<absent>"}}, "invalid_ws_key"},
      {"15 bytes", {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}}, "invalid_ws_key"},
      {"17 bytes", {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="}}, "invalid_ws_key"},
      {"no padding", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}}, "invalid_ws_key"},
      {"blank inside", {{"Sec-WebSocket-Key", "dGhlIHNhbXBs ZSBub25jZQ=="}}, "invalid_ws_key"},
      {"longer than 128", {{"Sec-WebSocket-Key", std::string(129, 'A')}}, "invalid_ws_key"},
      {"non-zero spare bits", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZR=="}}, "invalid_ws_key"},
      {"URL alphabet", {{"Sec-WebSocket-Key", "-_-_-_-_-_-_-_-_-_-_-w=="}}, "invalid_ws_key"},
      {"everything valid", {}, "invalid_ws_upgrade_request"},
  };
  for (const auto& row : rows) {
    const auto request = upgradeRequest(row.headers);
    EXPECT_EQ(webSocketUpgradeRejectionReason(request), row.reason) << row.name;
    // The reason function has no answer for "nothing wrong": a valid request gets the general
    // reason. That row is left out here because a response can be built for it.
    if (row.reason != "invalid_ws_upgrade_request") {
      EXPECT_EQ(webSocketUpgradeResponse(request), std::nullopt) << row.name;
    }
  }
}

TEST(WebSocketUpgrade, KeyAndVersionAreTrimmed) {
  auto request = upgradeRequest({{"Sec-WebSocket-Version", "13 "}, {"Sec-WebSocket-Key", std::string(" ") + kSampleKey + "\t"}});
  EXPECT_EQ(webSocketAcceptValue(request), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The returned key is the trimmed one, so the accept value is not computed over the blanks
  // around it.
  EXPECT_EQ(validatedWebSocketKey(std::string(" ") + kSampleKey), kSampleKey);
  EXPECT_EQ(validatedWebSocketKey(std::nullopt), std::nullopt);
  EXPECT_EQ(validatedWebSocketKey(""), std::nullopt);
}

TEST(WebSocketUpgrade, CharacterClasses) {
  EXPECT_FALSE(containsNonTokenCharacter("keep-alive"));
  EXPECT_TRUE(containsNonTokenCharacter("a b"));
  // A character outside ASCII is two or more bytes in UTF-8, all above 127, and none of those can
  // be part of a token.
  EXPECT_TRUE(containsNonTokenCharacter("\u00e9"));
  // The check goes beyond ASCII: an invisible format character or a wide space counts just as a
  // plain blank does, while the padding signs of base64 do not.
  EXPECT_TRUE(containsControlOrWhitespace("a\u200bb"));  // format character
  EXPECT_TRUE(containsControlOrWhitespace("a\u3000b"));  // ideographic space
  EXPECT_FALSE(containsControlOrWhitespace("abc=="));
}

}  // namespace
}  // namespace tessaran
