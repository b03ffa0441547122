/*
 * Tries out Cloudflare TURN credentials with one request and sorts the outcome into a server list
 * or a typed error. test() turns down bad input before anything is sent, then passes the
 * exchange's status and body to interpret(), which judges them without any network access. Calls
 * share no state, and description() turns an error into a sentence for display.
 */
#include "host_app/cloudflare_turn_tester.h"

#include "base/unicode/unicode.h"

namespace tessaran {
namespace {

// Trimmed, non-empty and free of every control character: a carriage return
// or any other control would reach the request line or a header.
std::optional<std::string_view> acceptable(std::string_view text) {
  // The result is a view rather than a copy, so the caller's text has to outlive it.
  std::string_view value = unicode::trimmed(text);
  // The UTF-8 check comes before the scalar scan, so the scan meets only well-formed text.
  if (value.empty() || !unicode::isValidUtf8(value) || unicode::anyScalar(value, unicode::isControl)) {
    return std::nullopt;
  }
  return value;
}

// The first `limit` characters, nothing appended.
std::string prefix(std::string_view text, std::size_t limit) {
  // Counting whole characters instead of bytes keeps a multi-byte character from being cut in
  // half.
  std::string kept;
  for (std::string_view character : unicode::characters(text)) {
    // The limit is tested before it is lowered: with a limit of 2, two characters are added and
    // the third ends the loop.
    if (limit-- == 0) break;
    kept += character;
  }
  return kept;
}

}  // namespace

std::string CloudflareTURNTester::TestError::description() const {
  switch (errorCase) {
    case Case::network:
      return "Network error: " + text;
    case Case::http:
      return "Cloudflare returned HTTP " + std::to_string(statusCode) + ". " + text;
    case Case::decoding:
      return "Couldn't decode the Cloudflare response: " + text;
    case Case::invalidTokenID:
      return "Token ID is empty or contains invalid characters.";
    case Case::invalidAPIToken:
      return "API token is empty or contains invalid characters.";
    case Case::invalidURL:
      return "Couldn't construct the Cloudflare endpoint URL.";
    case Case::empty:
      return "Cloudflare returned no ICE servers \u2014 check your token's permissions.";
  }
  // Reached only by a value outside the enum; it gives the function a result on that path too.
  return "Network error: ";
}

CloudflareTURNTester::Result CloudflareTURNTester::test(std::string_view tokenID, std::string_view apiToken,
                                                        std::int64_t ttlSeconds,
                                                        const std::optional<URLSession>& session,
                                                        const CloudflareTurnSettings& settings) {
  // The id is checked first, so when both inputs are bad the token id is the one reported.
  auto id = acceptable(tokenID);
  if (!id) return TestError::of(TestError::Case::invalidTokenID);
  auto token = acceptable(apiToken);
  if (!token) return TestError::of(TestError::Case::invalidAPIToken);
  auto url = cloudflareTurnCredentialURL(settings, *id);
  if (!url) return TestError::of(TestError::Case::invalidURL);
  CloudflareTurnExchange exchange;
  try {
    exchange = sendCloudflareTurnRequest(*url, *token, ttlSeconds, session, settings);
  } catch (const CloudflareTurnError& error) {
    // An exchange that throws has no status to interpret; what() stands in when the error carries
    // no reason of its own.
    return TestError::network(error.reason().empty() ? std::string(error.what()) : error.reason());
  }
  return interpret(exchange.status, exchange.body);
}

CloudflareTURNTester::Result CloudflareTURNTester::interpret(long status, std::string_view body) {
  if (status <= 0) return TestError::network("No HTTP response.");
  if (status < 200 || status > 299) {
    // A body that isn't valid UTF-8 is left out whole, and the error then carries the status with
    // empty text.
    std::string start = unicode::isValidUtf8(body) ? prefix(body, kErrorBodyCharacters) : "";
    return TestError::http(static_cast<int>(status), std::move(start));
  }
  std::vector<SessionICEServer> servers;
  // Both decode() and servers() run inside the try, so an exception from either becomes a decoding
  // error.
  try {
    servers = CloudflareTurnCredentialResponse::decode(body).servers();
  } catch (const std::exception& error) {
    return TestError::decoding(error.what());
  }
  if (servers.empty()) return TestError::of(TestError::Case::empty);
  return servers;
}

}  // namespace tessaran
