/*
 * Checks a stored host endpoint: the key derived from it, how it is made from a pairing endpoint,
 * its JSON form, and its equality and hash. The scheme is read under two different rules. Pairing
 * text ignores case and falls back to https, while stored JSON needs the exact lower-case text and
 * otherwise throws. The last test covers HostRef, which holds a list of such endpoints beside a
 * host and port of its own.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/stored_host_endpoint.h"

namespace tessaran {
namespace {

using Kind = json::DecodingError::Case;
using Scheme = HostEndpoint::Scheme;
using testing::decodingFailure;

TEST(StoredHostEndpoint, EndpointKeyNormalisesNothing) {
  struct Case {
    const char* name;
    StoredHostEndpoint endpoint;
    std::string key;
  };
  const Case cases[] = {
      {"https address", {"192.168.1.20", 4280, Scheme::https, std::nullopt}, "https://192.168.1.20:4280"},
      {"http address", {"192.168.1.20", 4280, Scheme::http, std::nullopt}, "http://192.168.1.20:4280"},
      {"IPv6 without brackets", {"::1", 4280, Scheme::http, std::nullopt}, "http://::1:4280"},
      {"capitals kept", {"Studio-Mac.Local", 443, Scheme::https, "FP"}, "https://Studio-Mac.Local:443"},
      {"negative port as it prints", {"h", -1, Scheme::https, std::nullopt}, "https://h:-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.endpoint.endpointKey(), c.key) << c.name;
}

TEST(StoredHostEndpoint, PairingSchemeTextMapsToHttpOnlyForHttp) {
  for (const char* text : {"http", "HTTP", "Http", "hTtP"}) {
    EXPECT_EQ(StoredHostEndpoint::schemeFromPairingText(text), Scheme::http) << text;
  }
  // The whole text has to match: "ht" is only a prefix and "http " keeps its trailing space, so
  // both end up as https.
  for (const char* text : {"https", "HTTPS", "", "wss", "http ", "ht"}) {
    EXPECT_EQ(StoredHostEndpoint::schemeFromPairingText(text), Scheme::https) << text;
  }
}

TEST(StoredHostEndpoint, FromPairingEndpointKeepsHostPortAndFingerprint) {
  const PairingEndpointV1 pairing{.scheme = "HTTP", .host = "fe80::1", .port = 4280};
  EXPECT_EQ(StoredHostEndpoint::fromPairingEndpoint(pairing, "AA:BB"),
            (StoredHostEndpoint{"fe80::1", 4280, Scheme::http, "AA:BB"}));
  // An unknown scheme such as wss does not make the conversion fail; it gives an https endpoint
  // with the host's capitals kept.
  EXPECT_EQ(StoredHostEndpoint::fromPairingEndpoint({.scheme = "wss", .host = "Mac.local", .port = 1}, std::nullopt),
            (StoredHostEndpoint{"Mac.local", 1, Scheme::https, std::nullopt}));
}

TEST(StoredHostEndpoint, AbsentFingerprintIsLeftOutAndNullReadsAsAbsent) {
  const StoredHostEndpoint expected{"h", 4280, Scheme::https, std::nullopt};
  EXPECT_EQ(json::decodeText<StoredHostEndpoint>(R"({"host":"h","port":4280,"scheme":"https"})"), expected);
  // Null reads like a missing fingerprint, and the unknown member "extra" is ignored.
  EXPECT_EQ(json::decodeText<StoredHostEndpoint>(
                R"({"host":"h","port":4280,"scheme":"https","certificateFingerprint":null,"extra":1})"),
            expected);
  EXPECT_EQ(json::encodeText(expected), R"({"host":"h","port":4280,"scheme":"https"})");

  // Uses http and a fingerprint, so the round trip also covers the optional member when it is
  // present.
  const StoredHostEndpoint pinned{"h", 4280, Scheme::http, "AA:BB"};
  EXPECT_EQ(json::decodeText<StoredHostEndpoint>(json::encodeText(pinned)), pinned);
}

TEST(StoredHostEndpoint, DecodingFailures) {
  struct Case {
    const char* name;
    const char* text;
    Kind kind;
    json::CodingPath path;
  };
  // The first case would be accepted as pairing text. A port in quotes is not converted to a
  // number, and null in a required member is reported apart from a missing one.
  const Case cases[] = {
      {"scheme in capitals", R"({"host":"h","port":4280,"scheme":"HTTPS"})", Kind::dataCorrupted, {"scheme"}},
      {"no port", R"({"host":"h","scheme":"https"})", Kind::keyNotFound, {"port"}},
      {"port as text", R"({"host":"h","port":"4280","scheme":"https"})", Kind::typeMismatch, {"port"}},
      {"null host", R"({"host":null,"port":4280,"scheme":"https"})", Kind::valueNotFound, {"host"}},
  };
  for (const auto& c : cases) {
    auto error = decodingFailure<StoredHostEndpoint>(c.text);
    EXPECT_EQ(error.errorCase(), c.kind) << c.name;
    EXPECT_EQ(error.codingPath(), c.path) << c.name;
  }
}

TEST(StoredHostEndpoint, EqualValuesHashAlike) {
  const StoredHostEndpoint a{"h", 1, Scheme::https, std::nullopt};
  // Of the four entries two are equal, so three remain. The other two differ from a in the
  // fingerprint alone and in the scheme alone.
  std::unordered_set<StoredHostEndpoint> set{a, a, {"h", 1, Scheme::https, "F"}, {"h", 1, Scheme::http, std::nullopt}};
  EXPECT_EQ(set.size(), 3u);
  // An empty fingerprint is still a present one, so it must not compare equal to none.
  EXPECT_NE(a, (StoredHostEndpoint{"h", 1, Scheme::https, ""}));
  EXPECT_EQ(std::hash<StoredHostEndpoint>{}(a), std::hash<StoredHostEndpoint>{}(StoredHostEndpoint(a)));
}

TEST(HostRef, EndpointOrderMattersAndDefaultEndpointIsHttps) {
  const StoredHostEndpoint lan{"192.168.1.20", 4280, Scheme::http, std::nullopt};
  const StoredHostEndpoint tailnet{"mac.ts.net", 443, Scheme::https, "FP"};
  HostRef ref{.id = "H", .displayName = "Mac", .host = "mac.local", .port = 4280, .endpoints = {lan, tailnet},
              .lastEndpointKey = lan.endpointKey()};
  HostRef reordered = ref;
  reordered.endpoints = {tailnet, lan};
  EXPECT_NE(ref, reordered);

  HostRef onlyHttp = ref;
  // Even with http as its only endpoint and its last key, the default endpoint takes the
  // reference's own host and port, with https.
  onlyHttp.endpoints = {lan};
  EXPECT_EQ(onlyHttp.defaultEndpoint(), (HostEndpoint{"mac.local", 4280, Scheme::https}));
}

}  // namespace
}  // namespace tessaran
