// cloudflare_turn_tester.h: the settings' live check of Cloudflare TURN
// credentials before they are saved.
//
// CloudflareTURNTester::test() validates the token id and API token, sends
// one request through the runtime's own Cloudflare request code
// (cloudflare_turn_credentials.h: HTTPS with full verification, no redirect
// followed, the id percent-encoded outside the unreserved characters) and
// reads the answer strictly: a status outside 200…299 (a 3xx included) is an
// `http` failure carrying the first 240 characters of the body, an answer
// without servers is `empty`. Servers come back exactly as Cloudflare sent
// them. Stores nothing, logs nothing, retries nothing; no text it gives
// holds the API token.
//
// Blocks for the whole exchange (libcurl): call it on a worker thread.
//
//   auto result = CloudflareTURNTester::test(id, token, 3600, std::nullopt, settings);
//   if (auto* error = std::get_if<CloudflareTURNTester::TestError>(&result)) status = error->description();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host_app/cloudflare_turn_credentials.h"
#include "models/session_messages.h"

namespace tessaran {

class CloudflareTURNTester {
 public:
  static constexpr std::size_t kErrorBodyCharacters = 240;

  struct TestError {
    enum class Case { network, http, decoding, invalidTokenID, invalidAPIToken, invalidURL, empty };

    Case errorCase = Case::network;
    int statusCode = 0;  // http only
    std::string text;    // network and decoding: the reason; http: the body's start

    static TestError network(std::string reason) { return {Case::network, 0, std::move(reason)}; }
    static TestError http(int status, std::string body) { return {Case::http, status, std::move(body)}; }
    static TestError decoding(std::string reason) { return {Case::decoding, 0, std::move(reason)}; }
    static TestError of(Case errorCase) { return {errorCase, 0, {}}; }

    // The text shown to the owner.
    std::string description() const;
    bool operator==(const TestError&) const = default;
  };

  using Result = std::variant<std::vector<SessionICEServer>, TestError>;

  // `session` absent: a 30 s ephemeral session. The TTL is sent as given.
  static Result test(std::string_view tokenID, std::string_view apiToken, std::int64_t ttlSeconds,
                     const std::optional<URLSession>& session, const CloudflareTurnSettings& settings);

  // The answer's servers, or the failure its status or body makes.
  static Result interpret(long status, std::string_view body);
};

}  // namespace tessaran
