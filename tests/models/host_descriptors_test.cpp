/*
 * Pins how the host descriptor types read and write JSON. sampleHost gives one valid HostInfoV1,
 * which the tests encode and compare as exact text, decode again, or damage at one key before
 * passing it to decodingFailure. HostInfo is tested from literal text instead, because its
 * optional fields depend on whether a key is missing, null or set.
 */
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/host_descriptors.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::decodingFailure;

// The fields are filled by position, so reordering members in HostInfoV1 changes what this means.
// The golden body below spells out the same values and has to change with them.
HostInfoV1 sampleHost() {
  return {"3F2A-host", "Studio", "0.1", {"macOS", "15.2"}, {"/Applications/Xcode.app", "16.2"}, {true, true, true}};
}

// The body of `GET /v1/host` as the host writes it: sorted keys at every
// level, compact, "/" escaped.
TEST(HostInfoV1, HostWriterGoldenBody) {
  auto body = json::encodeText(sampleHost(), {.escapeSlashes = true});
  EXPECT_EQ(body,
            R"({"appVersion":"0.1","features":{"touchInjection":true,"webrtc":true,"websocketVideo":true},)"
            R"("hostId":"3F2A-host","name":"Studio","os":{"name":"macOS","version":"15.2"},)"
            R"("xcode":{"path":"\/Applications\/Xcode.app","version":"16.2"}})");
  EXPECT_EQ(json::decodeText<HostInfoV1>(body), sampleHost());
}

// All four object levels carry one extra key: extra, hevc and a build in both os and xcode. A
// reader that refused them would break as soon as a host added a field.
TEST(HostInfoV1, UnknownKeysAtAnyDepthAreIgnored) {
  auto text = R"({"appVersion":"0.1","hostId":"3F2A-host","name":"Studio","extra":1,)"
              R"("features":{"touchInjection":true,"webrtc":true,"websocketVideo":true,"hevc":true},)"
              R"("os":{"name":"macOS","version":"15.2","build":"24C101"},)"
              R"("xcode":{"path":"/Applications/Xcode.app","version":"16.2","build":"16C5032a"}})";
  EXPECT_EQ(json::decodeText<HostInfoV1>(text), sampleHost());
}

TEST(HostDescriptors, DecodingFailures) {
  auto host = json::encode(sampleHost());
  struct Case {
    const char* name;
    json::Json body;
    Kind kind;
    CodingPath path;
  };
  std::vector<Case> cases;
  {
    auto body = host;
    // A removed key must give keyNotFound; the null further down must give valueNotFound.
    body["features"].erase("touchInjection");
    cases.push_back({"features without touchInjection", body, Kind::keyNotFound, {"features", "touchInjection"}});
  }
  {
    auto body = host;
    body["xcode"].erase("version");
    cases.push_back({"xcode without version", body, Kind::keyNotFound, {"xcode", "version"}});
  }
  {
    auto body = host;
    // The number 1 must not pass for true.
    body["features"]["webrtc"] = 1;
    cases.push_back({"flag as number", body, Kind::typeMismatch, {"features", "webrtc"}});
  }
  {
    auto body = host;
    body["os"] = nullptr;
    cases.push_back({"null os", body, Kind::valueNotFound, {"os"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = decodingFailure<HostInfoV1>(json::serialize(c.body));
    EXPECT_EQ(error.errorCase(), c.kind);
    EXPECT_EQ(error.codingPath(), c.path);
  }
}

TEST(HostInfo, OptionalCountAndThreeStateQRFlag) {
  // The closing brace of capabilities is left off so that the next piece can still add the QR flag
  // inside the object; its "}}" then closes both levels.
  constexpr std::string_view capabilities =
      R"("capabilities":{"supportsWebRTC":true,"supportsDataChannel":true,"supportsThumbnails":false,"supportsSimctlControl":true)";
  auto info = json::decodeText<HostInfo>(std::string(R"({"name":"n","version":"1",)") + std::string(capabilities) +
                                         R"(,"supportsPairingQRCode":null}})");
  EXPECT_EQ(info.pairedClientsCount, std::nullopt);
  EXPECT_EQ(info.capabilities.supportsPairingQRCode, std::nullopt);
  // A flag that was null is left out on writing, not written back as null.
  EXPECT_EQ(json::encodeText(info),
            R"({"capabilities":{"supportsDataChannel":true,"supportsSimctlControl":true,"supportsThumbnails":false,)"
            R"("supportsWebRTC":true},"name":"n","version":"1"})");

  // False and absent are different states, so both equality and the round trip must keep them
  // apart. The count of -1 shows that decoding applies no range check.
  auto withFalse = info;
  withFalse.capabilities.supportsPairingQRCode = false;
  EXPECT_NE(withFalse, info);
  withFalse.pairedClientsCount = -1;
  withFalse.capabilities.maxSimultaneousStreams = 4;
  EXPECT_EQ(json::decodeText<HostInfo>(json::encodeText(withFalse)), withFalse);

  auto error = decodingFailure<HostInfo>(R"({"name":"n","version":"1","capabilities":{"supportsWebRTC":true}})");
  EXPECT_EQ(error.errorCase(), Kind::keyNotFound);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(error.codingPath(), (CodingPath{"capabilities", "supportsDataChannel"}));
}

}  // namespace
}  // namespace tessaran
