/*
 * Pins the JSON form of the session and stream messages in both directions: literal text is
 * decoded and compared with a record, and records are encoded and compared with exact text.
 * Expected text has its keys sorted, and absent optionals are missing from it. Bodies that must be
 * refused go through decodingFailure, whose result gives the error case and the coding path to the
 * offending key. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/session_messages.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::decodingFailure;

// The input has mode first and the output has fps first, because the encoder sorts keys and does
// not remember the order it read. The absent resolution must not come back as a null.
TEST(SessionCreateRequest, MinimalBodyRoundTripsToTheSameKeys) {
  auto request = json::decodeText<SessionCreateRequest>(R"({"mode":"webrtc","quality":"high","fps":30})");
  EXPECT_EQ(request, (SessionCreateRequest{"webrtc", "high", 30, std::nullopt}));
  EXPECT_EQ(json::encodeText(request), R"({"fps":30,"mode":"webrtc","quality":"high"})");
}

// Spaces, letter case, an empty quality and a negative fps survive decoding unchanged. A
// successful decode therefore says nothing about whether the values are usable.
TEST(SessionCreateRequest, RecordsDoNotValidateRanges) {
  auto request = json::decodeText<SessionCreateRequest>(R"({"mode":" WebRTC ","quality":"","fps":-3})");
  EXPECT_EQ(request, (SessionCreateRequest{" WebRTC ", "", -3, std::nullopt}));
}

TEST(SessionUpdateRequest, NullResolutionIsAbsent) {
  auto request = json::decodeText<SessionUpdateRequest>(R"({"quality":"low","fps":15,"resolution":null})");
  EXPECT_EQ(request, (SessionUpdateRequest{"low", 15, std::nullopt}));
}

TEST(SessionResolutionPreference, RawTextsAreExact) {
  struct Case {
    const char* name;
    const char* resolution;
    std::optional<SessionResolutionPreference> expected;  // nullopt: the request fails
  };
  // The resolution column holds raw JSON with its own quotes, so a row can spell exactly what
  // arrives on the wire. Matching is by exact text: "Cap1600" and "1600" both fail although they
  // resemble cap1600.
  const Case cases[] = {
      {"cap1600", R"("cap1600")", SessionResolutionPreference::cap1600},
      {"native", R"("native")", SessionResolutionPreference::native},
      {"other letter case", R"("Cap1600")", std::nullopt},
      {"bare number text", R"("1600")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fragment is spliced in unquoted. For cap1600 the text becomes
    // {"quality":"low","fps":15,"resolution":"cap1600"}.
    auto text = std::string(R"({"quality":"low","fps":15,"resolution":)") + c.resolution + "}";
    if (c.expected) {
      EXPECT_EQ(json::decodeText<SessionUpdateRequest>(text).resolution, c.expected);
    } else {
      auto error = decodingFailure<SessionUpdateRequest>(text);
      // A string that names no preference has the right JSON type but a bad value, hence
      // dataCorrupted and not typeMismatch.
      EXPECT_EQ(error.errorCase(), Kind::dataCorrupted);
      EXPECT_EQ(error.codingPath(), CodingPath{"resolution"});
    }
  }
  // An unquoted 1600 fails one step earlier than the text "1600": the JSON type is already wrong,
  // so the case changes to typeMismatch.
  auto resolutionNumber = decodingFailure<SessionCreateRequest>(R"({"mode":"webrtc","quality":"low","fps":15,"resolution":1600})");
  EXPECT_EQ(resolutionNumber.errorCase(), Kind::typeMismatch);
  // Order and number of cases are both compared, so adding, removing or moving an enumerator means
  // updating this list as well.
  const std::array expectedOrder{SessionResolutionPreference::automatic, SessionResolutionPreference::cap1600,
                                 SessionResolutionPreference::cap1920, SessionResolutionPreference::native};
  EXPECT_EQ(allCases<SessionResolutionPreference>(), expectedOrder);
}

TEST(SessionICEServer, UrlsMustBeAnArray) {
  // A single URL is still written as an array of one, and the username and credential that were
  // not given leave no keys behind.
  EXPECT_EQ(json::encodeText(SessionICEServer::withURL("stun:stun.example.net:3478")),
            R"({"urls":["stun:stun.example.net:3478"]})");
  EXPECT_TRUE(json::decodeText<SessionICEServer>(R"({"urls":[]})").urls.empty());

  // The singular "url" counts as an unknown key, so the error is about the missing "urls" and its
  // path names the expected key, not the one that was sent.
  auto singular = decodingFailure<SessionICEServer>(R"({"url":"stun:a"})");
  EXPECT_EQ(singular.errorCase(), Kind::keyNotFound);
  EXPECT_EQ(singular.codingPath(), CodingPath{"urls"});
  auto urlString = decodingFailure<SessionICEServer>(R"({"urls":"stun:a"})");
  EXPECT_EQ(urlString.errorCase(), Kind::typeMismatch);
}

// The session route's answer as the host writes it: sorted keys, compact,
// "/" escaped, ISO 8601 date.
TEST(SessionCreateResponse, HostWriterGoldenBody) {
  using namespace std::chrono;
  // The second ICE server has neither username nor credential, so one body covers both the full
  // and the bare form. The date is built from a calendar day plus 3h 4min 5s, which must print as
  // 03:04:05Z.
  SessionCreateResponse response{
      .sessionId = "S1",
      .udid = "U1",
      .mode = "webrtc",
      .signalingUrl = "/v1/sessions/S1/signal",
      .expiresAt = Date{sys_days{2026y / January / 2} + 3h + 4min + 5s},
      .iceServers = std::vector{SessionICEServer::withURL("turn:turn.example.net:3478?transport=udp", "user", "secret"),
                                SessionICEServer{{"stun:a", "stun:b"}, std::nullopt, std::nullopt}}};
  auto body = json::encodeText(response, {.escapeSlashes = true});
  // Sorting applies to object keys at both levels, while the two servers and the two stun URLs
  // keep their array order. Only the "/" characters gain a backslash.
  EXPECT_EQ(body,
            R"({"expiresAt":"2026-01-02T03:04:05Z","iceServers":[{"credential":"secret",)"
            R"("urls":["turn:turn.example.net:3478?transport=udp"],"username":"user"},{"urls":["stun:a","stun:b"]}],)"
            R"("mode":"webrtc","sessionId":"S1","signalingUrl":"\/v1\/sessions\/S1\/signal","udid":"U1"})");
  // The decoder must undo the "\/" escapes, or signalingUrl would differ from the original.
  EXPECT_EQ(json::decodeText<SessionCreateResponse>(body), response);
}

TEST(SessionCreateResponse, AbsentAndEmptyIceListsDiffer) {
  SessionCreateResponse response{"S", "U", "webrtc", "/v1/sessions/S/signal", std::nullopt, std::nullopt};
  // Without the escapeSlashes option the paths are written with plain slashes. Both trailing
  // optionals, expiresAt and iceServers, are omitted.
  EXPECT_EQ(json::encodeText(response), R"({"mode":"webrtc","sessionId":"S","signalingUrl":"/v1/sessions/S/signal","udid":"U"})");
  EXPECT_EQ(json::decodeText<SessionCreateResponse>(json::encodeText(response)), response);

  auto empty = json::decodeText<SessionCreateResponse>(
      R"({"mode":"webrtc","sessionId":"S","signalingUrl":"x","udid":"U","iceServers":[]})");
  // This has to be a fatal assertion, since the next line dereferences the optional.
  ASSERT_TRUE(empty.iceServers.has_value());
  EXPECT_TRUE(empty.iceServers->empty());
  // An empty list must be written out again as [], otherwise a round trip would turn "no servers"
  // into "not stated".
  EXPECT_NE(json::encodeText(empty).find(R"("iceServers":[])"), std::string::npos);
}

TEST(SessionCreateResponse, ExpiryMustBeIsoText) {
  auto error = decodingFailure<SessionCreateResponse>(
      R"({"mode":"webrtc","sessionId":"S","signalingUrl":"x","udid":"U","expiresAt":1767323045})");
  EXPECT_EQ(error.errorCase(), Kind::typeMismatch);
  EXPECT_EQ(error.codingPath(), CodingPath{"expiresAt"});
}

// The text is well formed, so the failure is dataCorrupted, unlike the number in the test above. A
// year that does not fit must be refused and not wrapped into some other date.
TEST(SessionCreateResponse, ExpiryBeyondWhatADateHoldsIsCorrupt) {
  auto error = decodingFailure<SessionCreateResponse>(
      R"({"mode":"webrtc","sessionId":"S","signalingUrl":"x","udid":"U","expiresAt":"4050-01-02T03:04:05Z"})");
  EXPECT_EQ(error.errorCase(), Kind::dataCorrupted);
  EXPECT_EQ(error.codingPath(), CodingPath{"expiresAt"});
}

TEST(SessionUpdateResponse, LimitsMayBeAbsent) {
  auto response = json::decodeText<SessionUpdateResponse>(R"({"sessionId":"s","appliedFps":24})");
  EXPECT_EQ(response, (SessionUpdateResponse{"s", 24, std::nullopt, std::nullopt}));
  // The positional order is dimension, then bitrate, the reverse of the sorted output below.
  // Swapping the two numbers would still compile.
  SessionUpdateResponse full{"s", 60, 1920, 8'000'000};
  EXPECT_EQ(json::encodeText(full),
            R"({"appliedFps":60,"appliedMaxBitrateBps":8000000,"appliedMaxDimension":1920,"sessionId":"s"})");
  // Quoted digits are not converted to a number.
  auto error = decodingFailure<SessionUpdateResponse>(R"({"sessionId":"s","appliedFps":"24"})");
  EXPECT_EQ(error.errorCase(), Kind::typeMismatch);
}

TEST(StreamStartResponse, KeysKeepTheirOwnSpelling) {
  StreamStartResponse response{"st", "U", "/v1/streams/st/signal"};
  EXPECT_EQ(json::encodeText(response), R"({"signalingPath":"/v1/streams/st/signal","streamID":"st","udid":"U"})");
  // Keys are matched with their letter case, so "streamId" is ignored and "streamID" is reported
  // as missing.
  auto error = decodingFailure<StreamStartResponse>(R"({"streamId":"st","udid":"U","signalingPath":"p"})");
  EXPECT_EQ(error.codingPath(), CodingPath{"streamID"});
}

}  // namespace
}  // namespace tessaran
