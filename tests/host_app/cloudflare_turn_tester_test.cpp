/*
 * Tests the check of Cloudflare TURN credentials in two ways. The fixture's tests send real HTTPS
 * requests to a local mock server and then look at what that server recorded, which proves both
 * what was sent and that nothing was sent. The remaining test passes a status and body straight to
 * interpret(), with no network. Both turn most results into text through described(), so errors
 * are compared by the exact message.
 */
#include "host_app/cloudflare_turn_tester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloudflare_mock.h"

namespace tessaran {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Case = CloudflareTURNTester::TestError::Case;

constexpr const char* kToken = "cf-secret-token-123";

// Flattens either outcome into one string, so a table row can expect an error message or a server
// count such as "servers: 2" in the same column.
std::string described(const CloudflareTURNTester::Result& result) {
  if (const auto* error = std::get_if<CloudflareTURNTester::TestError>(&result)) return error->description();
  return "servers: " + std::to_string(std::get<std::vector<SessionICEServer>>(result).size());
}

class CloudflareTURNTesterTest : public ::testing::Test {
 protected:
  // Built on each call from the running mock, whose port is chosen at start-up. The CA file is
  // what makes the client accept the mock's certificate.
  CloudflareTurnSettings settings() const { return {.baseURL = mock_.baseURL(), .caFile = mock_.caFile().string()}; }
  CloudflareTURNTester::Result test(std::string_view id, std::string_view token, std::int64_t ttl = 3600) {
    return CloudflareTURNTester::test(id, token, ttl, std::nullopt, settings());
  }

  // GoogleTest builds a new fixture for each test, so every test starts with its own server and an
  // empty request list.
  testing::CloudflareMock mock_;
};

// Every control character (not only a line feed) is refused before anything
// is sent, the token id first; so are ids that would climb out of the path.
TEST_F(CloudflareTURNTesterTest, RefusesUnsafeInputWithoutSending) {
  // Each token row has a valid id and each id row a valid token, except the row where both are
  // blank: its message shows which is checked first. The DEL literal is split in two because a hex
  // escape would otherwise take the following b as another digit.
  struct Row {
    const char* name;
    std::string id;
    std::string token;
    std::string expected;
  } rows[] = {
      {"carriage return in token", "id", std::string(kToken) + "\rX-Injected: 1",
       "API token is empty or contains invalid characters."},
      {"line feed inside token", "id", "a\nb", "API token is empty or contains invalid characters."},
      {"tab inside token", "id", "a\tb", "API token is empty or contains invalid characters."},
      {"blank token", "id", " \n ", "API token is empty or contains invalid characters."},
      {"carriage return in id", "a\rb", kToken, "Token ID is empty or contains invalid characters."},
      {"DEL in id", "a\x7f" "b", kToken, "Token ID is empty or contains invalid characters."},
      {"blank id, blank token", "   ", "", "Token ID is empty or contains invalid characters."},
      {"dot-dot id", " .. ", kToken, "Couldn't construct the Cloudflare endpoint URL."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(described(test(row.id, row.token)), row.expected) << row.name;
  }
  // Checked once after all rows: a single request from any of them would fail it.
  EXPECT_TRUE(mock_.requests().empty());
}

TEST_F(CloudflareTURNTesterTest, SendsOneEncodedPostAndReturnsTheServersAsSent) {
  // The answer uses 201 rather than 200, and iceServers is a single object instead of an array;
  // both must be accepted.
  mock_.script({201, R"({"iceServers":{"urls":["stun:s.example:3478"," turn:t.example:3478 "],"username":"u","credential":"c"}})"});
  // Blanks and line feeds around the id and token are trimmed, unlike control characters inside
  // them, which are refused. The ttl exceeds a day, 86400 seconds, and must arrive unchanged.
  auto result = test(" key 1/../..?x \n", std::string("  ") + kToken + "\n", 90000);
  ASSERT_TRUE(std::holds_alternative<std::vector<SessionICEServer>>(result)) << described(result);
  // The padded turn URL keeps its spaces, since the servers are handed back without trimming.
  EXPECT_EQ(std::get<std::vector<SessionICEServer>>(result),
            (std::vector<SessionICEServer>{{{"stun:s.example:3478", " turn:t.example:3478 "}, "u", "c"}}));
  auto requests = mock_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, HTTPMethod::post);
  // Slashes and the question mark are escaped after trimming, so the id stays one path segment and
  // "/../" cannot change the path. The dots themselves need no escape.
  EXPECT_EQ(requests[0].path, "/v1/turn/keys/key%201%2F..%2F..%3Fx/credentials/generate");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(std::string(requests[0].body.begin(), requests[0].body.end()), R"({"ttl":90000})");
}

TEST_F(CloudflareTURNTesterTest, RedirectsAndTransportFailuresAreFailures) {
  // A 302 to another loopback server: that server never sees the token.
  testing::CloudflareMock elsewhere;
  elsewhere.script({200, R"({"iceServers":[{"urls":["turn:t:1"]}]})"});
  mock_.script({302, "", elsewhere.baseURL() + "/v1/turn/keys/id/credentials/generate"});
  // The scripted body is empty, so the message ends right after the full stop and its space.
  EXPECT_EQ(described(test("id", kToken)), "Cloudflare returned HTTP 302. ");
  EXPECT_EQ(mock_.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());

  // No CA file is given, so the certificate is not trusted and the handshake fails. The mock
  // records only after the handshake, so this attempt leaves no entry.
  auto untrusted = CloudflareTURNTester::test("id", kToken, 60, std::nullopt, {.baseURL = mock_.baseURL()});
  EXPECT_THAT(described(untrusted), HasSubstr("Network error: "));
  EXPECT_THAT(described(untrusted), Not(HasSubstr(kToken)));
  // Same address and port, but with http: the scheme alone makes the endpoint invalid, before any
  // connection is made.
  auto plain = CloudflareTURNTester::test("id", kToken, 60, std::nullopt,
                                          {.baseURL = "http://127.0.0.1:" + std::to_string(mock_.port())});
  EXPECT_EQ(described(plain), "Couldn't construct the Cloudflare endpoint URL.");
  // Still just the request that got the 302; neither later attempt added one.
  EXPECT_EQ(mock_.requests().size(), 1u);
}

// An error body is quoted up to 240 characters, not bytes: 239 letters and two accented ones make
// 241 characters, so one accented letter is dropped whole. A body that is not UTF-8 is left out of
// the message. On success a top-level iceServers is final even when empty; "result" is consulted
// only when it is absent.
TEST(CloudflareTURNTesterAnswers, InterpretsStatusAndBody) {
  const std::string longBody(300, 'e');
  struct Row {
    const char* name;
    long status;
    std::string body;
    std::string expected;
  } rows[] = {
      {"401 with a long body", 401, longBody, "Cloudflare returned HTTP 401. " + std::string(240, 'e')},
      {"500 with a short body", 500, "oops", "Cloudflare returned HTTP 500. oops"},
      {"empty error body", 403, "", "Cloudflare returned HTTP 403. "},
      {"non-UTF-8 error body", 400, "\xff\xfe bad", "Cloudflare returned HTTP 400. "},
      {"characters, not bytes", 429, std::string(239, 'a') + "\xc3\xa9\xc3\xa9", "Cloudflare returned HTTP 429. " +
                                                                                    std::string(239, 'a') + "\xc3\xa9"},
      {"no HTTP answer", 0, "", "Network error: No HTTP response."},
      {"top level decides", 200, R"({"iceServers":[],"result":{"iceServers":[{"urls":["turn:r:1"]}]}})",
       "Cloudflare returned no ICE servers \u2014 check your token's permissions."},
      {"empty object", 200, "{}", "Cloudflare returned no ICE servers \u2014 check your token's permissions."},
      {"empty result", 200, R"({"result":{}})", "Cloudflare returned no ICE servers \u2014 check your token's permissions."},
      {"result single", 200, R"({"result":{"iceServers":{"urls":["turn:r:1"]}}})", "servers: 1"},
      {"top-level array of two", 200, R"({"iceServers":[{"urls":["stun:a"]},{"urls":["turn:b"]}]})", "servers: 2"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(described(CloudflareTURNTester::interpret(row.status, row.body)), row.expected) << row.name;
  }
  // Three ways to fail decoding: text that is not JSON, urls as a string instead of an array, and
  // a top level that is not an object. Only the start of the message is compared, as the detail
  // after it varies.
  for (const char* body : {"not json", R"({"iceServers":{"urls":"turn:x:1"}})", "[]"}) {
    EXPECT_THAT(described(CloudflareTURNTester::interpret(200, body)),
                HasSubstr("Couldn't decode the Cloudflare response: "))
        << body;
  }
  // The count alone would not notice swapped servers, so the second entry is checked by its URL.
  auto order = CloudflareTURNTester::interpret(200, R"({"iceServers":[{"urls":["stun:a"]},{"urls":["turn:b"]}]})");
  EXPECT_EQ(std::get<std::vector<SessionICEServer>>(order)[1].urls, std::vector<std::string>{"turn:b"});
}

}  // namespace
}  // namespace tessaran
