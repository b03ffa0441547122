/*
 * Fixes the JSON form of the pairing messages: exact text for bodies the host writes, round trips
 * for the others, and the error kind and path for bodies that must not decode. Optional fields run
 * through all of it, since a missing key and a null both read as nullopt and nullopt is written as
 * no key at all. Failure cases are grouped by message type because expectDecodingFailures takes
 * the type as a template argument.
 */
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/pairing_messages.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::DecodingFailureCase;
using testing::expectDecodingFailures;

// The golden bodies below spell out 1 while their input uses these constants, so raising a version
// means editing those texts as well.
TEST(TessaranProtocol, AdvertisesVersionOne) {
  EXPECT_EQ(TessaranProtocol::currentVersion, 1);
  EXPECT_EQ(TessaranProtocol::minimumSupportedVersion, 1);
}

// What the host answers to `POST /v1/pair`: sorted keys, compact, "/" escaped.
TEST(PairResponse, HostWriterGoldenBody) {
  PairResponse response{.deviceToken = "tok_A-b", .serverCertificateFingerprint = "AB:CD/EF",
                        .expiresInSeconds = 2592000, .protocolVersion = TessaranProtocol::currentVersion,
                        .minimumSupportedProtocolVersion = TessaranProtocol::minimumSupportedVersion};
  auto body = json::encodeText(response, {.escapeSlashes = true});
  EXPECT_EQ(body,
            R"({"deviceToken":"tok_A-b","expiresInSeconds":2592000,"minimumSupportedProtocolVersion":1,)"
            R"("protocolVersion":1,"serverCertificateFingerprint":"AB:CD\/EF"})");
  // Reading the body back also shows that "\/" decodes to a plain slash.
  EXPECT_EQ(json::decodeText<PairResponse>(body), response);
}

// Only the token is required. The null version and the unknown key leave no trace, so writing the
// value again gives just the token.
TEST(PairResponse, OlderHostBodyWithTokenOnly) {
  auto response = json::decodeText<PairResponse>(R"({"deviceToken":"t","protocolVersion":null,"extra":true})");
  EXPECT_EQ(response, PairResponse{.deviceToken = "t"});
  EXPECT_EQ(json::encodeText(response), R"({"deviceToken":"t"})");
}

TEST(PairRequest, OptionalFieldsAndTheirAbsence) {
  // The spaces in the pairing code survive: decoding neither trims nor filters it.
  auto request = json::decodeText<PairRequest>(R"({"pairingCode":" 123 456 ","deviceName":"Phone","model":"iPhone17,1"})");
  EXPECT_EQ(request, (PairRequest{.pairingCode = " 123 456 ", .deviceName = "Phone", .model = "iPhone17,1"}));

  PairRequest absent{.pairingCode = "1", .deviceName = "d"};
  PairRequest empty = absent;
  // An empty string is a value, not an absence. It breaks equality with nullopt and is written as
  // "systemName":"".
  empty.systemName = "";
  EXPECT_NE(absent, empty);
  EXPECT_EQ(json::encodeText(absent), R"({"deviceName":"d","pairingCode":"1"})");
  EXPECT_EQ(json::encodeText(empty), R"({"deviceName":"d","pairingCode":"1","systemName":""})");
}

// Sorting applies to object keys only. The feature list is not in alphabetical order and must come
// out as it went in.
TEST(ProtocolCompatibilityResponse, HostWriterGoldenBodyKeepsFeatureOrder) {
  ProtocolCompatibilityResponse response{TessaranProtocol::currentVersion, TessaranProtocol::minimumSupportedVersion,
                                         {"webrtc", "control-lock", "binary-touch"}};
  EXPECT_EQ(json::encodeText(response, {.escapeSlashes = true}),
            R"({"features":["webrtc","control-lock","binary-touch"],"minimumSupportedVersion":1,"protocolVersion":1})");
  auto reordered = response;
  std::swap(reordered.features[0], reordered.features[1]);
  EXPECT_NE(response, reordered);
  // An empty list is still written as [], unlike an absent optional, which loses its key.
  EXPECT_EQ(json::encodeText(ProtocolCompatibilityResponse{1, 1, {}}),
            R"({"features":[],"minimumSupportedVersion":1,"protocolVersion":1})");
}

TEST(PairingStartRequest, RoundTripsWithNestedDeviceInfo) {
  // The last device field is nullopt and so has no key in the text below. The fields are set by
  // position, while the output is sorted by key inside deviceInfo too.
  PairingStartRequest request{"pk", {"Phone", "iOS", "18.2", "iPhone17,1", std::nullopt}};
  auto text = json::encodeText(request);
  EXPECT_EQ(text, R"({"clientPublicKey":"pk","deviceInfo":{"deviceName":"Phone","model":"iPhone17,1","systemName":"iOS","systemVersion":"18.2"}})");
  EXPECT_EQ(json::decodeText<PairingStartRequest>(text), request);

  // These three round trips prove that writer and reader agree with each other; they do not pin
  // the text in between.
  PairingConfirmResponse confirm{"a", "r", 60, 1, std::nullopt};
  EXPECT_EQ(json::decodeText<PairingConfirmResponse>(json::encodeText(confirm)), confirm);
  PairingStartResponse start{"s", true};
  EXPECT_EQ(json::decodeText<PairingStartResponse>(json::encodeText(start)), start);
  PairingConfirmRequest confirmRequest{"s", "123456"};
  EXPECT_EQ(json::decodeText<PairingConfirmRequest>(json::encodeText(confirmRequest)), confirmRequest);
}

// Four kinds of fault are told apart: a missing key is keyNotFound, a null for a required field is
// valueNotFound, a wrong JSON type is typeMismatch, and a number of the right type that can't be
// stored is dataCorrupted.
TEST(PairingMessages, DecodingFailures) {
  const DecodingFailureCase pairRequest[] = {
      {"without device name", R"({"pairingCode":"1","systemName":"iOS"})", Kind::keyNotFound, {"deviceName"}},
  };
  expectDecodingFailures<PairRequest>(pairRequest);
  const DecodingFailureCase deviceInfo[] = {
      {"without model", R"({"deviceName":"d","systemName":"s","systemVersion":"v"})", Kind::keyNotFound, {"model"}},
  };
  expectDecodingFailures<ClientDeviceInfo>(deviceInfo);
  // The fault lies one level down, so the path must name the enclosing key first.
  const DecodingFailureCase startRequest[] = {
      {"device info without system version",
       R"({"clientPublicKey":"k","deviceInfo":{"deviceName":"d","systemName":"s","model":"m"}})", Kind::keyNotFound,
       {"deviceInfo", "systemVersion"}},
  };
  expectDecodingFailures<PairingStartRequest>(startRequest);
  // 30000.5 is a number but not a whole one, hence dataCorrupted, while the quoted 30000 is not
  // converted and counts as the wrong type.
  const DecodingFailureCase lock[] = {
      {"lease with a fraction", R"({"token":"t","expiresInMs":30000.5})", Kind::dataCorrupted, {"expiresInMs"}},
      {"lease as a string", R"({"token":"t","expiresInMs":"30000"})", Kind::typeMismatch, {"expiresInMs"}},
  };
  expectDecodingFailures<ControlLockResponse>(lock);
  // As with other flags, 1 is not read as true.
  const DecodingFailureCase startResponse[] = {
      {"code required as a number", R"({"pairingSessionID":"s","codeRequired":1})", Kind::typeMismatch,
       {"codeRequired"}},
  };
  expectDecodingFailures<PairingStartResponse>(startResponse);
  const DecodingFailureCase confirmResponse[] = {
      {"null required token", R"({"authToken":null,"refreshToken":"r","expiresInSeconds":1})", Kind::valueNotFound,
       {"authToken"}},
  };
  expectDecodingFailures<PairingConfirmResponse>(confirmResponse);
  const DecodingFailureCase compatibility[] = {
      {"features as a string", R"({"protocolVersion":1,"minimumSupportedVersion":1,"features":"a"})",
       Kind::typeMismatch, {"features"}},
  };
  expectDecodingFailures<ProtocolCompatibilityResponse>(compatibility);
}

// Decoding checks the type only. An empty token and a lease of -5 both pass, so code that uses the
// lease has to check its range itself.
TEST(ControlLockResponse, AcceptsAnyWholeNumberAndIgnoresUnknownKeys) {
  auto response = json::decodeText<ControlLockResponse>(R"({"token":"","expiresInMs":-5,"owner":"x"})");
  EXPECT_EQ(response, (ControlLockResponse{"", -5}));
  EXPECT_EQ(json::encodeText(ControlLockResponse{"t", 30000}), R"({"expiresInMs":30000,"token":"t"})");
}

}  // namespace
}  // namespace tessaran
