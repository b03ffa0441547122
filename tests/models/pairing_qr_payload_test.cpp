/*
 * Pins the compact JSON behind the pairing QR code, from the struct through its exact text to
 * base64url, and back again. fullPayload fills every field and serves as the reference for the
 * golden and equality tests; the other tests start from small literal texts. The one-letter keys
 * are the wire format, so renaming one makes codes unreadable to a reader that knows the old name.
 */
#include <gtest/gtest.h>

#include "base/base64/base64.h"
#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/pairing_qr_payload.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::DecodingFailureCase;
using testing::decodingFailure;
using testing::expectDecodingFailures;

// The IPv6 host is stored without brackets, and the golden text carries it the same way.
PairingQRCodePayloadV1 fullPayload() {
  return {.v = 1,
          .hostId = "host-1",
          .hostName = "Mac Studio",
          .pairingCode = "482913",
          .certificateFingerprint = "sha256/AB:CD",
          .endpoints = {{"https", "192.168.1.20", 4280}, {"https", "fd7a:115c:a1e0::1", 4280}}};
}

// The bytes a phone scans: keys sorted at every level ("c","e","f","id","n","v"
// and "h","p","s"), no whitespace, "/" escaped; then unpadded base64url.
TEST(PairingQRCodePayloadV1, GoldenBytesAndLinkPayload) {
  // qrJSONText takes no options, so key order and slash escaping are settled inside it, and a
  // change there alters the scanned bytes.
  auto text = fullPayload().qrJSONText();
  EXPECT_EQ(text,
            R"({"c":"482913","e":[{"h":"192.168.1.20","p":4280,"s":"https"},{"h":"fd7a:115c:a1e0::1","p":4280,"s":"https"}],)"
            R"("f":"sha256\/AB:CD","id":"host-1","n":"Mac Studio","v":1})");
  EXPECT_EQ(base64Encode(text, Base64Alphabet::url, false),
            "eyJjIjoiNDgyOTEzIiwiZSI6W3siaCI6IjE5Mi4xNjguMS4yMCIsInAiOjQyODAsInMiOiJodHRwcyJ9LHsiaCI6ImZkN2E6MTE1YzphMWUwOjoxIi"
            "wicCI6NDI4MCwicyI6Imh0dHBzIn1dLCJmIjoic2hhMjU2XC9BQjpDRCIsImlkIjoiaG9zdC0xIiwibiI6Ik1hYyBTdHVkaW8iLCJ2IjoxfQ");
  EXPECT_EQ(json::decodeText<PairingQRCodePayloadV1>(text), fullPayload());
}

// The null "f" and the missing "id" and "n" all read as nullopt and are not written again. The
// endpoint list is different: it must be present, and is written even when empty.
TEST(PairingQRCodePayloadV1, AbsentOptionalsAndEmptyEndpoints) {
  auto payload = json::decodeText<PairingQRCodePayloadV1>(R"({"v":1,"c":"1","e":[],"f":null})");
  EXPECT_EQ(payload, (PairingQRCodePayloadV1{.v = 1, .pairingCode = "1"}));
  EXPECT_EQ(payload.qrJSONText(), R"({"c":"1","e":[],"v":1})");
}

// Decoding does not judge the version, so a caller that supports only some versions must look at v
// itself.
TEST(PairingQRCodePayloadV1, LaterVersionStillDecodes) {
  EXPECT_EQ(json::decodeText<PairingQRCodePayloadV1>(R"({"v":2,"c":"1","e":[]})").v, 2);
}

TEST(PairingQRCodePayloadV1, LongNamesAreNotKeys) {
  auto hostIdOnly = json::decodeText<PairingQRCodePayloadV1>(R"({"v":1,"c":"1","e":[],"hostId":"h"})");
  EXPECT_EQ(hostIdOnly.hostId, std::nullopt);
  // Both "c" and "e" are missing here. The error names "c", which fixes the order in which the two
  // are read.
  auto error = decodingFailure<PairingQRCodePayloadV1>(R"({"v":1,"hostId":"h","pairingCode":"1","endpoints":[]})");
  EXPECT_EQ(error.errorCase(), Kind::keyNotFound);
  EXPECT_EQ(error.codingPath(), CodingPath{"c"});
}

TEST(PairingQRCodePayloadV1, DecodingFailures) {
  // Positions in the list appear in the path as "Index 0", "Index 1" and so on. One bad endpoint
  // fails the whole payload, even when the one before it is valid. The version 1.5 is a number
  // that is not whole, so it is dataCorrupted and not typeMismatch.
  const DecodingFailureCase cases[] = {
      {"no endpoints", R"({"v":1,"c":"1"})", Kind::keyNotFound, {"e"}},
      {"null code", R"({"v":1,"c":null,"e":[]})", Kind::valueNotFound, {"c"}},
      {"no version", R"({"c":"1","e":[]})", Kind::keyNotFound, {"v"}},
      {"endpoints as object", R"({"v":1,"c":"1","e":{}})", Kind::typeMismatch, {"e"}},
      {"port as text fails the whole payload",
       R"({"v":1,"c":"1","e":[{"s":"https","h":"a","p":1},{"s":"https","h":"b","p":"4280"}]})", Kind::typeMismatch,
       {"e", "Index 1", "p"}},
      {"endpoint without host", R"({"v":1,"c":"1","e":[{"s":"https","p":1}]})", Kind::keyNotFound, {"e", "Index 0", "h"}},
      {"endpoint with null scheme", R"({"v":1,"c":"1","e":[{"s":null,"h":"a","p":1}]})", Kind::valueNotFound,
       {"e", "Index 0", "s"}},
      {"fractional version", R"({"v":1.5,"c":"1","e":[]})", Kind::dataCorrupted, {"v"}},
  };
  expectDecodingFailures<PairingQRCodePayloadV1>(cases);
}

TEST(PairingEndpointV1, EqualityComparesAllThreeFields) {
  PairingEndpointV1 endpoint{"https", "a", 1};
  EXPECT_EQ(endpoint, (PairingEndpointV1{"https", "a", 1}));
  EXPECT_NE(endpoint, (PairingEndpointV1{"http", "a", 1}));
  EXPECT_NE(endpoint, (PairingEndpointV1{"https", "a", 2}));
  // The order of endpoints is part of the value: the same two, swapped, make a different payload.
  auto reordered = fullPayload();
  std::swap(reordered.endpoints[0], reordered.endpoints[1]);
  EXPECT_NE(reordered, fullPayload());
}

}  // namespace
}  // namespace tessaran
