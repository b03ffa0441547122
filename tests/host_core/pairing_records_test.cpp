/*
 * Checks the stored form of pairing data and the rules around it. State goes to JSON and back
 * without loss, and decoding is strict: one bad client record or missing flag rejects the whole
 * state. Other tests cover role rights, the clean-up of device details sent by a client, and the
 * ID derived from a token.
 */
#include "host_core/pairing_records.h"

#include <gtest/gtest.h>

#include "base/json/json_errors.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {
namespace {

// Dates are written as seconds after Unix time 978307200, so the offsets 10 and 20 appear in the
// JSON as 10.0 and 20.0.
PairedClient sampleClient() {
  return {
      .clientPublicKey = "",
      .deviceInfo = {"Ana's iPad", "iPadOS", "18.1", "iPad16,3", "1.2"},
      .authToken = "tok",
      .refreshToken = "ref",
      .createdAt = std::chrono::system_clock::from_time_t(978307200 + 10),
      .authTokenExpiresAt = std::chrono::system_clock::from_time_t(978307200 + 20),
      .role = HostClientRole::viewer,
  };
}

// Compares the exact text, so a renamed key, another key order or another date base shows up even
// if encoding and decoding still agree with each other.
TEST(PairingRecords, StateEncodesWithSortedKeysAndReferenceDates) {
  PairingState state{{{"tok", sampleClient()}}, {{"UDID-1", {true, false}}}, true};
  const std::string text = json::encodeText(state);
  EXPECT_EQ(text,
            R"({"clientsByAuthToken":{"tok":{"authToken":"tok","authTokenExpiresAt":20.0,"clientPublicKey":"","createdAt":10.0,)"
            R"("deviceInfo":{"appVersion":"1.2","deviceName":"Ana's iPad","model":"iPad16,3","systemName":"iPadOS","systemVersion":"18.1"},)"
            R"("refreshToken":"ref","role":"viewer"}},"pairingEnabled":true,"simulatorAccess":{"UDID-1":{"controlAllowed":false,"streamAllowed":true}}})");
  EXPECT_EQ(json::decodeText<PairingState>(text), state);
}

// A record without an expiry gets a fixed value that lies in the past, so a comparison with the
// clock sees it as expired. Encoding it again must keep that value. The missing appVersion is
// accepted too.
TEST(PairingRecords, AClientWithoutExpiryDecodesAsUnknownNeverAsForever) {
  auto client = json::decodeText<PairedClient>(
      R"({"authToken":"t","clientPublicKey":"","createdAt":1,"refreshToken":"r","role":"admin",)"
      R"("deviceInfo":{"deviceName":"d","systemName":"s","systemVersion":"v","model":"m"}})");
  EXPECT_EQ(client.authTokenExpiresAt, PairedClient::kUnknownExpiry);
  EXPECT_LT(client.authTokenExpiresAt, std::chrono::system_clock::now());
  EXPECT_EQ(json::decodeText<PairedClient>(json::encodeText(client)), client);
}

TEST(PairingRecords, ABadRecordFailsTheWholeState) {
  // "ROLE" is a placeholder and not valid JSON by itself; the loop replaces its six characters,
  // quotes included, with a full key and value.
  const std::string client =
      R"({"authToken":"t","clientPublicKey":"","createdAt":1,"refreshToken":"r","ROLE",)"
      R"("deviceInfo":{"deviceName":"d","systemName":"s","systemVersion":"v","model":"m"}})";
  // The second case puts in an unrelated key so that the text stays well formed and the error
  // can't come from its syntax.
  for (auto [name, role] : std::vector<std::pair<const char*, std::string>>{
           {"unknown role", R"("role":"owner")"}, {"missing role", R"("x":1)"}}) {
    std::string withRole = client;
    withRole.replace(withRole.find("\"ROLE\""), 6, role);
    EXPECT_THROW(json::decodeText<PairingState>(R"({"clientsByAuthToken":{"t":)" + withRole +
                                                R"(},"simulatorAccess":{},"pairingEnabled":true})"),
                 json::DecodingError)
        << name;
  }
  // Both access flags are required; neither is filled in with a default.
  EXPECT_THROW(json::decodeText<HostSimulatorAccess>(R"({"streamAllowed":true})"), json::DecodingError);
  EXPECT_THROW(json::decodeText<PairingState>(R"({"clientsByAuthToken":{},"simulatorAccess":{}})"), json::DecodingError);
}

TEST(PairingRecords, RolesAndTheirRights) {
  EXPECT_EQ(displayName(HostClientRole::viewer), "Viewer");
  EXPECT_EQ(displayName(HostClientRole::admin), "Admin");
  EXPECT_FALSE(canControl(HostClientRole::viewer));
  EXPECT_TRUE(canControl(HostClientRole::controller));
  EXPECT_TRUE(isAdmin(HostClientRole::admin));
  EXPECT_FALSE(isAdmin(HostClientRole::controller));
  // Stored role names are case-sensitive and differ from display names: "admin" decodes, "Admin"
  // does not.
  EXPECT_EQ(fromRaw<HostClientRole>("Admin"), std::nullopt);
}

TEST(PairingRecords, DeviceInfoIsSanitised) {
  auto blank = sanitizedDeviceInfo(PairRequest{.pairingCode = "1", .deviceName = "   "});
  EXPECT_EQ(blank, (ClientDeviceInfo{"Unknown Device", "iOS", "", "", std::nullopt}));
  // A name over 256 characters is replaced as a whole, not cut, and so is one with a control
  // character inside.
  EXPECT_EQ(sanitizedDeviceInfo(PairRequest{.deviceName = std::string(257, 'x')}).deviceName, "Unknown Device");
  EXPECT_EQ(sanitizedDeviceInfo(PairRequest{.deviceName = std::string(256, 'x')}).deviceName, std::string(256, 'x'));
  EXPECT_EQ(sanitizedDeviceInfo(PairRequest{.deviceName = "a\tb"}).deviceName, "Unknown Device");
  // Names are trimmed, an empty system name becomes iOS, and a blank app version becomes absent
  // instead of an empty string.
  EXPECT_EQ(sanitizedDeviceInfo(ClientDeviceInfo{" iPad ", "", "18", "M", "  "}), (ClientDeviceInfo{"iPad", "iOS", "18", "M", std::nullopt}));
}

TEST(PairingRecords, ClientIDIsTheHexDigestOfTheToken) {
  // This is the SHA-256 digest of "abc" in lower-case hex. Another digest or letter case would
  // change the ID of each known client.
  EXPECT_EQ(clientID("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tessaran
