/*
 * Checks how a stored choice of ICE provider becomes the list of servers for a session. URLs and
 * credentials are first cleaned by plain functions; a Cloudflare request then sends a key's ID,
 * token and lifetime to a local HTTPS mock and cleans the decoded answer in the same way. The
 * resolver sits on top: it reads the saved preferences, trims and clamps them, and turns failures
 * of the request into an empty list. The fixtures build on each other, and the mock's count of
 * requests shows which inputs were refused before sending.
 */
#include "host_app/ice_server_resolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json_errors.h"
#include "cloudflare_mock.h"
#include "host_app/connect_link.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/memory_secret_store.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An easily recognised value, so that searching error texts and log messages for it shows whether
// the token got out.
constexpr const char* kToken = "cf-api-token-SECRET-0123456789";
constexpr const char* kCredential = "turn-credential-SECRET-xyz";

// The longest URL accepted has 512 bytes: "turn:" and 507 letters make 512 and pass, one letter
// more makes 513 and fails. A scheme may be in upper case, a query needs a host before it, and an
// IPv6 address in brackets passes only after "//".
TEST(SanitizedICEURL, AcceptsOnlyPlainStunAndTurnURLs) {
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"stun:stun.l.google.com:19302", true},
      {"turn:turn.example.com:3478?transport=udp", true},
      {"TURNS:turn.example.com:5349", true},
      {"turn://turn.example.com:3478", true},
      {"stun:[2001:db8::1]:3478", false},
      {"turn://[2001:db8::1]:3478", true},
      {"turn:", false},
      {"turn:?transport=udp", false},
      {"http://turn.example.com", false},
      {"turn:host#frag", false},
      {"turn:ho st", false},
      {"turn:host\\x", false},
      {"turn:h\xc3\xa9st", false},
      {"turn:host%zz", false},
      {"turn:host\t", false},
      {"", false},
      {"turn:" + std::string(507, 'a'), true},
      {"turn:" + std::string(508, 'a'), false},
      {"3turn:host", false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(sanitizedICEURL(item.url).has_value(), item.accepted) << item.url;
    if (item.accepted) {
      // An accepted URL comes back as written: "TURNS:" is not put into lower case.
      EXPECT_EQ(sanitizedICEURL(item.url), item.url);
    }
  }
}

TEST(SanitizedICEServers, SplitsDeduplicatesCapsAndCleansCredentials) {
  const std::vector<SessionICEServer> servers{
      {{"STUN:stun.example.com:3478", "http://x", "turn:a:1"}, std::string("  user "), std::string(513, 'c')},
      {{"stun:stun.example.com:3478", "turn:b:1", "turn:c:1"}, std::string("   "), std::string("secret")},
  };
  // Each URL becomes a server of its own with its entry's cleaned credentials. The name loses its
  // outer spaces, a blank one becomes none, and the credential of 513 characters is dropped while
  // its server stays. The second "stun:" URL differs from the first only in case, so the first
  // stays, with its own user.
  EXPECT_EQ(sanitizedICEServers(servers),
            (std::vector<SessionICEServer>{
                SessionICEServer::withURL("STUN:stun.example.com:3478", "user", std::nullopt),
                SessionICEServer::withURL("turn:a:1", "user", std::nullopt),
                SessionICEServer::withURL("turn:b:1", std::nullopt, "secret"),
                SessionICEServer::withURL("turn:c:1", std::nullopt, "secret"),
            }));

  SessionICEServer ten;
  for (int i = 0; i < 10; ++i) ten.urls.push_back("stun:s" + std::to_string(i) + ".example:3478");
  auto capped = sanitizedICEServers({ten});
  ASSERT_EQ(capped.size(), 8u);
  // The first eight are kept, s0 to s7; s8 and s9 fall away.
  EXPECT_EQ(capped.back().urls, std::vector<std::string>{"stun:s7.example:3478"});
  // Twenty URLs, ten of them distinct, still end at the cap of eight.
  EXPECT_EQ(iceServerURLs({ten, ten}).size(), 8u);
  // Duplicates are found without regard to case, also across servers, and the first spelling wins.
  EXPECT_THAT(iceServerURLs({{{"stun:A", "STUN:a", "turn:b"}}, {{"turn:B"}}}), ElementsAre("stun:A", "turn:b"));
}

TEST(CloudflareTurn, PercentEncodesEveryByteOutsideUnreserved) {
  EXPECT_EQ(percentEncoded("abcXYZ019-._~"), "abcXYZ019-._~");
  // With its slashes encoded, a key's ID remains a single path segment; the dots are unreserved
  // and stay.
  EXPECT_EQ(percentEncoded("x/../../accounts"), "x%2F..%2F..%2Faccounts");
  EXPECT_EQ(percentEncoded("a b?c#d%e"), "a%20b%3Fc%23d%25e");
  // Encoding goes byte by byte, so one accented letter of two UTF-8 bytes gives two escapes.
  EXPECT_EQ(percentEncoded("\xc3\xa9"), "%C3%A9");
  // The second duration is the larger of the given one and 60 seconds: 30 gives 60, 90 stays 90.
  EXPECT_EQ(makeEphemeralURLSession(std::chrono::seconds(30)), (URLSession{std::chrono::seconds(30), std::chrono::seconds(60)}));
  EXPECT_EQ(makeEphemeralURLSession(std::chrono::seconds(90)), (URLSession{std::chrono::seconds(90), std::chrono::seconds(90)}));
}

// The servers may be a single object or an array, at the top or inside "result". If both places
// have them, the top one wins; if neither does, the list is empty and no error is raised.
TEST(CloudflareTurn, DecodesEveryPayloadShape) {
  auto servers = [](std::string_view body) { return CloudflareTurnCredentialResponse::decode(body).servers(); };
  const SessionICEServer one{{"turn:t:3478", "turns:t:5349"}, "u", "c"};
  EXPECT_EQ(servers(R"({"iceServers":{"urls":["turn:t:3478","turns:t:5349"],"username":"u","credential":"c"}})"),
            std::vector<SessionICEServer>{one});
  EXPECT_EQ(servers(R"({"result":{"iceServers":[{"urls":["turn:r:1"]}]},"success":true})"),
            std::vector<SessionICEServer>{{{"turn:r:1"}}});
  EXPECT_EQ(servers(R"({"iceServers":[{"urls":["turn:top:1"]}],"result":{"iceServers":[{"urls":["turn:r:1"]}]}})"),
            std::vector<SessionICEServer>{{{"turn:top:1"}}});
  EXPECT_THAT(servers(R"({"other":1})"), IsEmpty());
  try {
    // A value of the wrong type is an error, unlike an absent one.
    servers(R"({"iceServers":"turn:t"})");
    FAIL() << "a string is no payload";
  } catch (const json::DecodingError& error) {
    EXPECT_EQ(error.errorCase(), json::DecodingError::Case::dataCorrupted);
    EXPECT_EQ(error.detail(), "Expected SessionICEServer or [SessionICEServer].");
  }
}

// Each test gets its own mock, so the counts of requests start at zero.
class CloudflareTurnRequest : public ::testing::Test {
 protected:
  // Passing the mock's CA file is what lets its certificate be verified; a test that leaves it out
  // expects the connection to fail.
  CloudflareTurnSettings settings() const { return {.baseURL = mock_.baseURL(), .caFile = mock_.caFile().string()}; }

  testing::CloudflareMock mock_;
};

TEST_F(CloudflareTurnRequest, PostsTheTTLWithTheBearerTokenAndCleansTheAnswer) {
  mock_.script({200, std::string(R"({"iceServers":{"urls":["stun:stun.cloudflare.com:3478","turn:turn.cloudflare.com:3478?transport=udp","http://no"],"username":"u1","credential":")") +
                         kCredential + "\"}}"});
  auto servers = requestCloudflareTurnCredentials("key/../id", kToken, 3600, std::nullopt, settings());
  EXPECT_EQ(servers, (std::vector<SessionICEServer>{
                         SessionICEServer::withURL("stun:stun.cloudflare.com:3478", "u1", kCredential),
                         SessionICEServer::withURL("turn:turn.cloudflare.com:3478?transport=udp", "u1", kCredential)}));
  auto requests = mock_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, HTTPMethod::post);
  // The slashes in the ID arrive as %2F, so the request stays below the keys path.
  EXPECT_EQ(requests[0].path, "/v1/turn/keys/key%2F..%2Fid/credentials/generate");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(std::string(requests[0].body.begin(), requests[0].body.end()), R"({"ttl":3600})");
}

TEST_F(CloudflareTurnRequest, RefusalsFailuresAndBadCredentials) {
  // A refused token: nothing, and no error.
  mock_.script({401, R"({"errors":[{"message":"Unauthorized"}]})"});
  // A refused token gives an empty list, whereas an answer that is too large or not JSON throws.
  EXPECT_THAT(requestCloudflareTurnCredentials("id", kToken, 60, std::nullopt, settings()), IsEmpty());

  // An answer beyond 64 KiB is not read to its end.
  mock_.script({200, R"({"iceServers":[)" + std::string(70 * 1024, ' ') + "]}"});
  // The body is valid JSON with an empty array, padded by 70 KiB of spaces, so only its size can
  // be the reason for the refusal.
  try {
    requestCloudflareTurnCredentials("id", kToken, 60, std::nullopt, settings());
    FAIL() << "an oversized answer is refused";
  } catch (const CloudflareTurnError& error) {
    EXPECT_EQ(error.errorCase(), CloudflareTurnError::Case::responseTooLarge);
  }
  mock_.script({200, "not json"});
  EXPECT_THROW(requestCloudflareTurnCredentials("id", kToken, 60, std::nullopt, settings()), json::DecodingError);
  // A redirect is not followed: the token goes nowhere else.
  mock_.script({302, R"({"iceServers":[{"urls":["turn:t:1"]}]})"});
  // The body holds a usable server, so the empty result shows that the status decides and the body
  // is not used.
  EXPECT_THAT(requestCloudflareTurnCredentials("id", kToken, 60, std::nullopt, settings()), IsEmpty());
  // One request for each of the four answers so far: none was repeated or sent on.
  EXPECT_EQ(mock_.requests().size(), 4u);

  // Values that could add header lines, or are empty or over-long, are refused before sending.
  for (auto [id, token] : std::vector<std::pair<std::string, std::string>>{
           {"id", std::string(kToken) + "\r\nX-Injected: 1"}, {"id\n", kToken}, {"", kToken}, {"id", ""},
           {std::string(513, 'i'), kToken}, {"id", std::string(513, 't')}}) {
    try {
      requestCloudflareTurnCredentials(id, token, 60, std::nullopt, settings());
      FAIL() << "refused";
    } catch (const CloudflareTurnError& error) {
      EXPECT_EQ(error.errorCase(), CloudflareTurnError::Case::invalidCredentials);
      EXPECT_THAT(error.what(), Not(HasSubstr(kToken)));
    }
  }
  // The count has not moved, so all six pairs were refused before anything was sent.
  EXPECT_EQ(mock_.requests().size(), 4u);

  // Only https, and only a verified peer.
  EXPECT_THAT(requestCloudflareTurnCredentials("id", kToken, 60, std::nullopt,
                                               {.baseURL = "http://127.0.0.1:" + std::to_string(mock_.port())}),
              IsEmpty());
  // The same https address without the CA file: the mock's certificate can't be verified, which
  // throws, whereas the http address above just gives an empty list.
  try {
    requestCloudflareTurnCredentials("id", kToken, 60, std::nullopt, {.baseURL = mock_.baseURL()});
    FAIL() << "an untrusted certificate is refused";
  } catch (const CloudflareTurnError& error) {
    EXPECT_EQ(error.errorCase(), CloudflareTurnError::Case::transportFailed);
    EXPECT_THAT(error.what(), Not(HasSubstr(kToken)));
  }
  // The token reached the mock in neither case.
  EXPECT_EQ(mock_.requests().size(), 4u);
}

// Adds empty preferences and an in-memory secret store to the mock, so resolving runs from the
// saved settings to the HTTP request.
class ICEResolution : public CloudflareTurnRequest {
 protected:
  // Builds a new resolver on each call over the same defaults and secrets, so what one saves the
  // next has to read back from the stores.
  ICEServerResolver resolver() {
    return {HostICEPreferencesStore(defaults_, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), secrets_)),
            settings()};
  }
  void storeCloudflare(std::string id, std::string token, std::int64_t ttl) {
    resolver().store.save({.provider = HostICEProvider::cloudflare,
                           .cloudflareTokenId = std::move(id),
                           .cloudflareAPIToken = std::move(token),
                           .cloudflareTTLSeconds = ttl});
  }

  InMemoryUserDefaults defaults_;
  secrets::MemorySecretStore secrets_;
};

TEST_F(ICEResolution, ClampsTheTTLAndNeverFails) {
  // Set up before the first resolve, so that the check at the end covers the messages of every
  // Cloudflare case.
  testing::LogCapture capture;
  EXPECT_THAT(resolver().resolve(), IsEmpty());  // provider none
  EXPECT_TRUE(mock_.requests().empty());

  mock_.script({200, R"({"iceServers":[{"urls":["turn:t:3478"],"username":"u","credential":"c"}]})"});
  // The lifetime is held between 60 and 86400 seconds: 30 is raised to 60, 100000 is cut to 86400,
  // and 600 passes unchanged.
  for (auto [ttl, sent] : std::vector<std::pair<std::int64_t, std::string>>{{30, R"({"ttl":60})"}, {100000, R"({"ttl":86400})"}, {600, R"({"ttl":600})"}}) {
    // The spaces and line feeds around both values are trimmed before the request; otherwise it
    // would refuse them. The path below shows the plain ID.
    storeCloudflare(" id\n", std::string(" ") + kToken + "\n", ttl);
    EXPECT_EQ(resolver().resolve(), (std::vector<SessionICEServer>{SessionICEServer::withURL("turn:t:3478", "u", "c")}));
    auto requests = mock_.requests();
    EXPECT_EQ(std::string(requests.back().body.begin(), requests.back().body.end()), sent);
    EXPECT_EQ(requests.back().path, "/v1/turn/keys/id/credentials/generate");
  }
  const std::size_t sent = mock_.requests().size();
  storeCloudflare("i\nd", kToken, 3600);  // a line feed inside: no request
  // Trimming reaches only the ends, so the inner line feed is still there and the request refuses
  // the ID. The resolver turns that error into an empty list.
  EXPECT_THAT(resolver().resolve(), IsEmpty());
  EXPECT_EQ(mock_.requests().size(), sent);

  mock_.script({401, "{}"});
  storeCloudflare("id", kToken, 3600);
  EXPECT_THAT(resolver().resolve(), IsEmpty());
  // A refused token does not clear the saved settings.
  EXPECT_TRUE(resolver().store.isConfigured());
  for (const auto& message : capture.messages()) {
    EXPECT_THAT(message, Not(HasSubstr(kToken)));
    EXPECT_THAT(message, Not(HasSubstr("credential")));
  }

  resolver().store.save({.provider = HostICEProvider::custom,
                         .customServers = {{{" stun:s:1 ", "stun:S:1", "turn:t:1"}, " u ", "c"}}});
  // Custom servers go through the same cleaning: the first URL and the user lose their spaces, and
  // "stun:S:1" is dropped as a repeat of "stun:s:1".
  EXPECT_EQ(resolver().resolve(), (std::vector<SessionICEServer>{SessionICEServer::withURL("stun:s:1", "u", "c"),
                                                                  SessionICEServer::withURL("turn:t:1", "u", "c")}));
}

}  // namespace
}  // namespace tessaran
