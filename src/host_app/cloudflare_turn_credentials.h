// cloudflare_turn_credentials.h: short-lived TURN credentials from
// Cloudflare's TURN credential API.
//
// requestCloudflareTurnCredentials() POSTs {"ttl":N} to
// <base>/v1/turn/keys/<token id>/credentials/generate with the API token as a
// bearer token, and gives the answer's ICE servers, cleaned by
// sanitizedICEServers(). It blocks (libcurl) for up to the session's limits:
// call it from a thread kept for blocking work. The transfer is HTTPS only
// with full certificate and host-name verification, follows no redirect,
// keeps no cookies, and reads at most 64 KiB of answer.
//
// The token id goes into the path with every byte outside the URI's
// unreserved characters percent-encoded, so no id can change the path the
// token is sent to; an empty, over-long (512 characters) or control-character
// id or token is refused before anything is sent. A status outside 200…299
// gives an empty list; a transport failure, an oversized answer and an
// undecodable one throw. Neither the API token nor the credentials ever
// reach an error text or a log.
//
//   auto settings = CloudflareTurnSettings::fromEnvironment(currentEnvironment());
//   auto servers = requestCloudflareTurnCredentials(tokenID, apiToken, 3600, std::nullopt, settings);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"
#include "base/typed_error.h"
#include "models/session_messages.h"

namespace tessaran {

// Where the credential API is reached.
struct CloudflareTurnSettings {
  static constexpr std::string_view kDefaultBaseURL = "https://rtc.live.cloudflare.com";
  static constexpr std::string_view kBaseURLVariable = "TESSARAN_CLOUDFLARE_TURN_BASE_URL";
  static constexpr std::string_view kCAFileVariable = "TESSARAN_CLOUDFLARE_TURN_CA_FILE";

  // Scheme and host (and port) of the service; only https is ever used.
  std::string baseURL = std::string(kDefaultBaseURL);
  // A trust anchor (PEM) in place of the system's; verification stays on.
  std::optional<std::string> caFile;

  static CloudflareTurnSettings fromEnvironment(const std::map<std::string, std::string>& environment);
  bool operator==(const CloudflareTurnSettings&) const = default;
};

// The limits of one transfer (an ephemeral session: no cookies, no cache).
struct URLSession {
  std::chrono::seconds requestTimeout{60};   // connecting
  std::chrono::seconds resourceTimeout{60};  // the whole transfer
  bool operator==(const URLSession&) const = default;
};

// Request time-out `timeout`; resource time-out `timeout` when it exceeds 60 s, else 60 s.
URLSession makeEphemeralURLSession(std::chrono::seconds timeout);

enum class CloudflareTurnErrorCase {
  invalidCredentials = 1,
  transportFailed = 2,
  responseTooLarge = 3,
};

// what(): "The Cloudflare TURN token id or API token is empty, too long or contains control characters.",
// "Could not reach Cloudflare's TURN service: <libcurl's reason>.", "Cloudflare's TURN service answered with too much data."
class CloudflareTurnError : public TypedError<CloudflareTurnErrorCase> {
 public:
  explicit CloudflareTurnError(Case errorCase, std::string_view reason = {});
  // libcurl's text for a transport failure, else empty.
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

struct CloudflareTurnCredentialRequest {
  std::int64_t ttl = 3600;
  void encode(json::JsonWriter& writer) const;
};

// One server or a list of them.
struct CloudflareIceServersPayload {
  std::vector<SessionICEServer> servers;
  // Fails with dataCorrupted "Expected SessionICEServer or [SessionICEServer]." for anything else.
  static CloudflareIceServersPayload decodeValue(const json::Json& value, const json::CodingPath& path);
};

struct CloudflareTurnCredentialResponse {
  std::optional<CloudflareIceServersPayload> iceServers;        // "iceServers"
  std::optional<CloudflareIceServersPayload> resultIceServers;  // "result"."iceServers"
  static CloudflareTurnCredentialResponse decode(std::string_view body);
  // The top-level list when present, else the result's, else none.
  std::vector<SessionICEServer> servers() const;
};

// Non-empty, at most 512 characters, no control character.
bool isAcceptableCloudflareSecret(std::string_view text);

// <base>/v1/turn/keys/<percent-encoded id>/credentials/generate when that is
// an https URL; nothing otherwise, or for the ids "." and ".." (which would
// climb out of the key's path once a server folds dot segments).
std::optional<std::string> cloudflareTurnCredentialURL(const CloudflareTurnSettings& settings, std::string_view tokenID);

// One answer, whatever its status.
struct CloudflareTurnExchange {
  long status = 0;
  std::string body;
};

// The POST itself, to an address made by cloudflareTurnCredentialURL(), the
// token checked by the caller. No redirect is followed: a 3xx is the answer.
// Throws CloudflareTurnError (transportFailed, responseTooLarge).
CloudflareTurnExchange sendCloudflareTurnRequest(const std::string& url, std::string_view apiToken,
                                                 std::int64_t ttlSeconds, const std::optional<URLSession>& session,
                                                 const CloudflareTurnSettings& settings);

std::vector<SessionICEServer> requestCloudflareTurnCredentials(std::string_view tokenID, std::string_view apiToken,
                                                               std::int64_t ttlSeconds,
                                                               const std::optional<URLSession>& session,
                                                               const CloudflareTurnSettings& settings);

}  // namespace tessaran
