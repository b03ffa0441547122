/*
 * Fetches TURN servers over one blocking HTTPS POST and decodes the answer.
 * requestCloudflareTurnCredentials() drives the steps in order: check both secrets, build the
 * address, send, test the status, decode, sanitize. Sending relies on the first two steps, since
 * sendCloudflareTurnRequest() checks neither the token nor the address text itself. Bad secrets,
 * transfer trouble and undecodable answers end in exceptions, while an unusable address or a
 * status outside 200 to 299 ends in an empty list. libcurl is reached through the function table
 * from curlLibrary(), which may be absent.
 */
#include "host_app/cloudflare_turn_credentials.h"

#include <memory>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"
#include "host_app/connect_link.h"
#include "host_app/curl_library.h"
#include "host_app/ice_server_resolution.h"

namespace tessaran {
namespace {

constexpr std::size_t kMaxSecretCharacters = 512;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr std::chrono::seconds kRequestTimeout{60};
constexpr std::string_view kPayloadFailure = "Expected SessionICEServer or [SessionICEServer].";

// Only transportFailed uses the reason: "out of memory" gives "Could not reach Cloudflare's TURN
// service: out of memory."
std::string errorText(CloudflareTurnErrorCase errorCase, std::string_view reason) {
  switch (errorCase) {
    case CloudflareTurnErrorCase::invalidCredentials:
      return "The Cloudflare TURN token id or API token is empty, too long or contains control characters.";
    case CloudflareTurnErrorCase::transportFailed:
      return "Could not reach Cloudflare's TURN service: " + std::string(reason) + ".";
    case CloudflareTurnErrorCase::responseTooLarge:
      return "Cloudflare's TURN service answered with too much data.";
  }
  return "Cloudflare TURN request failed.";
}

// One deleter serves both the handle and the header list, by overload. It carries the function
// table because the cleanup functions are reached through it, so the table must outlive both
// owners.
struct CurlDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

struct Body {
  std::string bytes;
  bool overflowed = false;
};

// libcurl calls this for each piece of the answer. The limit is tested before appending, so bytes
// never grows past 65536, and an answer of exactly that size still passes. The flag lets the
// caller tell this stop from other write errors.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto* body = static_cast<Body*>(context);
  const std::size_t length = size * count;
  if (body->bytes.size() + length > kMaxBodyBytes) {
    body->overflowed = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  body->bytes.append(data, length);
  return length;
}

}  // namespace

// A variable that is set but empty counts as unset, so the default address and the system's trust
// anchors stay in force.
CloudflareTurnSettings CloudflareTurnSettings::fromEnvironment(const std::map<std::string, std::string>& environment) {
  CloudflareTurnSettings settings;
  if (auto found = environment.find(std::string(kBaseURLVariable)); found != environment.end() && !found->second.empty()) {
    settings.baseURL = found->second;
  }
  if (auto found = environment.find(std::string(kCAFileVariable)); found != environment.end() && !found->second.empty()) {
    settings.caFile = found->second;
  }
  return settings;
}

// 30 s gives limits of 30 and 60; 90 s gives 90 and 90.
URLSession makeEphemeralURLSession(std::chrono::seconds timeout) {
  return {timeout, timeout > std::chrono::seconds(60) ? timeout : std::chrono::seconds(60)};
}

CloudflareTurnError::CloudflareTurnError(Case errorCase, std::string_view reason)
    : TypedError(errorCase, errorText(errorCase, reason)), reason_(reason) {}

void CloudflareTurnCredentialRequest::encode(json::JsonWriter& writer) const { writer.set("ttl", ttl); }

CloudflareIceServersPayload CloudflareIceServersPayload::decodeValue(const json::Json& value,
                                                                     const json::CodingPath& path) {
  // The list form is tried first, then the single server. Only decoding errors are swallowed
  // between attempts; when both fail, their details are dropped for the one fixed message below.
  try {
    return {json::decodeValue<std::vector<SessionICEServer>>(value, path)};
  } catch (const json::DecodingError&) {
  }
  try {
    return {{json::decodeValue<SessionICEServer>(value, path)}};
  } catch (const json::DecodingError&) {
  }
  json::fail(json::DecodingError::Case::dataCorrupted, path, std::string(kPayloadFailure));
}

CloudflareTurnCredentialResponse CloudflareTurnCredentialResponse::decode(std::string_view body) {
  const json::Json root = json::parse(body);
  json::JsonReader reader(root);
  CloudflareTurnCredentialResponse response;
  // A null counts as absent, here and under "result". Both places are decoded before servers()
  // chooses, so a malformed list in either one makes the whole decode throw.
  if (const json::Json* servers = reader.find("iceServers"); servers != nullptr && !servers->is_null()) {
    response.iceServers = CloudflareIceServersPayload::decodeValue(*servers, {"iceServers"});
  }
  if (const json::Json* result = reader.find("result"); result != nullptr && !result->is_null()) {
    json::JsonReader resultReader(*result, {"result"});
    if (const json::Json* servers = resultReader.find("iceServers"); servers != nullptr && !servers->is_null()) {
      response.resultIceServers = CloudflareIceServersPayload::decodeValue(*servers, {"result", "iceServers"});
    }
  }
  return response;
}

std::vector<SessionICEServer> CloudflareTurnCredentialResponse::servers() const {
  // Presence decides, not content: an empty top-level list still wins over a filled one under
  // "result".
  if (iceServers) return iceServers->servers;
  if (resultIceServers) return resultIceServers->servers;
  return {};
}

bool isAcceptableCloudflareSecret(std::string_view text) {
  // The UTF-8 check comes first, so the character count and the scalar walk run on well-formed
  // text only.
  return !text.empty() && unicode::isValidUtf8(text) && unicode::hasAtMostCharacters(text, kMaxSecretCharacters) &&
         !unicode::anyScalar(text, unicode::isControl);
}

std::optional<std::string> cloudflareTurnCredentialURL(const CloudflareTurnSettings& settings, std::string_view tokenID) {
  // Percent-encoding leaves dots alone, so these two ids need a test of their own.
  if (tokenID == "." || tokenID == "..") return std::nullopt;
  std::string base = settings.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string text = base + "/v1/turn/keys/" + percentEncoded(tokenID) + "/credentials/generate";
  // Parsing serves only as a check: without flags libcurl doesn't guess a missing scheme, so a
  // base without one is refused. The text is returned as built, not as the parser would rewrite
  // it.
  const auto url = CurlURL::parse(text, 0);
  if (!url) return std::nullopt;
  const auto scheme = url->part(CURLUPART_SCHEME);
  if (!scheme || unicode::asciiLowercased(*scheme) != "https") return std::nullopt;
  return text;
}

CloudflareTurnExchange sendCloudflareTurnRequest(const std::string& url, std::string_view apiToken,
                                                 std::int64_t ttlSeconds, const std::optional<URLSession>& session,
                                                 const CloudflareTurnSettings& settings) {
  const std::string body = json::encodeText(CloudflareTurnCredentialRequest{ttlSeconds});
  const URLSession limits = session.value_or(makeEphemeralURLSession(std::chrono::seconds(30)));
  // A longer session limit can't stretch the transfer: 90 s is cut to 60. With no session given,
  // connecting may take 30 s and the whole transfer 60.
  const auto total = std::min(limits.resourceTimeout, kRequestTimeout);

  const CurlLibrary* const curlFunctions = curlLibrary();
  if (!curlFunctions) throw CloudflareTurnError(CloudflareTurnError::Case::transportFailed, "libcurl is unavailable");
  const CurlLibrary& lib = *curlFunctions;
  // The owners free the handle and the header list on every way out, including the throws below.
  std::unique_ptr<CURL, CurlDeleter> handle(lib.easy_init(), CurlDeleter{&lib});
  if (!handle) throw CloudflareTurnError(CloudflareTurnError::Case::transportFailed, "out of memory");
  std::unique_ptr<curl_slist, CurlDeleter> headers(nullptr, CurlDeleter{&lib});
  // "Expect:" with no value stops libcurl from adding that header itself and waiting for a 100
  // Continue before sending the body.
  for (std::string line : {"Authorization: Bearer " + std::string(apiToken), std::string("Content-Type: application/json"),
                           std::string("Accept: application/json"), std::string("Expect:")}) {
    // On failure the old list is untouched and still owned by headers. On success the result is
    // the head of the same list, so ownership is released before the reset; a plain reset would
    // free the nodes just extended.
    curl_slist* appended = lib.slist_append(headers.get(), line.c_str());
    if (appended == nullptr) throw CloudflareTurnError(CloudflareTurnError::Case::transportFailed, "out of memory");
    headers.release();
    headers.reset(appended);
  }
  Body answer;
  CURL* curl = handle.get();
  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // The bearer token must never travel wherever a 3xx points.
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Sent exactly as encoded: no dot-segment folding by the client.
  lib.easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.caFile) lib.easy_setopt(curl, CURLOPT_CAINFO, settings.caFile->c_str());
  // Keeps libcurl from using signals for time-outs, which don't suit a program with several
  // threads.
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads numeric options as long, hence the casts and the L suffixes.
  lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.requestTimeout.count()));
  lib.easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(total.count()));
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the text, so body must live until the transfer
  // ends.
  lib.easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // This refuses an answer whose announced length is too large; collect() covers one that
  // announces none.
  lib.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));

  const CURLcode outcome = lib.easy_perform(curl);
  // Tested before the general outcome, because the stop in collect() surfaces as a write error and
  // would otherwise be reported as transportFailed.
  if (answer.overflowed || outcome == CURLE_FILESIZE_EXCEEDED) {
    throw CloudflareTurnError(CloudflareTurnError::Case::responseTooLarge);
  }
  // libcurl's own text for the code: it names no header and no token.
  if (outcome != CURLE_OK) throw CloudflareTurnError(CloudflareTurnError::Case::transportFailed, lib.easy_strerror(outcome));
  CloudflareTurnExchange exchange;
  // The handle must still be alive here, and libcurl writes a long, which is why status has that
  // type.
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
  exchange.body = std::move(answer.bytes);
  return exchange;
}

std::vector<SessionICEServer> requestCloudflareTurnCredentials(std::string_view tokenID, std::string_view apiToken,
                                                               std::int64_t ttlSeconds,
                                                               const std::optional<URLSession>& session,
                                                               const CloudflareTurnSettings& settings) {
  // The token goes into a header line: a line break in it would add header fields of its own.
  if (!isAcceptableCloudflareSecret(tokenID) || !isAcceptableCloudflareSecret(apiToken)) {
    throw CloudflareTurnError(CloudflareTurnError::Case::invalidCredentials);
  }
  auto url = cloudflareTurnCredentialURL(settings, tokenID);
  if (!url) return {};
  const CloudflareTurnExchange exchange = sendCloudflareTurnRequest(*url, apiToken, ttlSeconds, session, settings);
  // The status is judged before decoding, so an error page that isn't JSON gives an empty list and
  // not a decoding error.
  if (exchange.status < 200 || exchange.status > 299) return {};
  return sanitizedICEServers(CloudflareTurnCredentialResponse::decode(exchange.body).servers());
}

}  // namespace tessaran
