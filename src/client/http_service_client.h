// http_service_client.h: one request to one endpoint of a host: the checked
// URL, the bearer header, a pooled session whose delegate decides on the
// host's certificate, retries after plain network failures, and the status
// check. Stateless; any number of calls may run at once from any executor.
//
// send() returns the body of a 2xx answer, whole. Any other answer is a
// HostHTTPStatusError (never retried), a URL that cannot be built is URL
// error badURL (-1000) before any traffic, and transport failures are
// HTTPTransportError values (http_transport_error.h). Under a retrying
// policy a failure that isRetryableTransportError accepts is sent again
// after base x 1, base x 2... milliseconds on the transport's sleeper.
//
//   auto body = co_await HTTPServiceClient::send(candidate, HTTPRequestDescription::get("/v1/host", credentials), transport);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/deadline.h"
#include "client/host_credentials_store.h"
#include "client/host_endpoint_selector.h"
#include "client/http_session_pool.h"
#include "client/url.h"

namespace tessaran {

struct HTTPRequestDescription {
  std::string method;
  std::string path;
  std::optional<std::vector<std::uint8_t>> body;  // JSON; sent with "Content-Type: application/json"
  HostCredentials credentials;                    // only the device token is read
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  bool allowInsecureTLS = false;  // the caller's switch, before effectiveAllowInsecureTLS
  std::int64_t maxAttempts = 1;   // below 1 counts as 1
  std::uint64_t retryBaseDelayMs = 0;
  std::function<bool(const std::exception&)> shouldRetry;  // empty: never

  // The retrying policy: 3 attempts, 300 ms base, isRetryableTransportError.
  HTTPRequestDescription& retrying();
  // The single policy: one attempt.
  HTTPRequestDescription& single();
};

// The pool requests check sessions out of, and the sleeper of retry pauses.
struct HTTPTransport {
  std::shared_ptr<HTTPSessionPool> pool;
  SleepFunction sleep;  // empty: steadySleep()

  // The process's pool (made with `executor` on first use).
  static HTTPTransport live(asio::any_io_executor executor);
};

struct HTTPServiceClient {
  using SessionPool = HTTPSessionPool;
  using SessionKey = HTTPSessionKey;

  // Throws URL error badURL (a DomainError) for a host that does not
  // normalise, a port outside 1...65535, a path sanitizedRequestPath
  // refuses, a fragment, another origin, or control characters.
  static URL makeURL(std::string_view host, std::int64_t port, bool useTLS, std::string_view path);
  static bool isSameOrigin(const URL& candidate, const URL& base);

  static asio::awaitable<std::vector<std::uint8_t>> send(HostEndpointCandidate candidate,
                                                          HTTPRequestDescription description, HTTPTransport transport);

  // One request on a checked-out session; the answer whatever its status.
  // `bearerToken` is sent only when valid after trimming.
  static asio::awaitable<HTTPSessionResult> exchange(HostEndpoint endpoint, std::optional<std::string> fingerprint,
                                                     bool allowInsecureTLS, URL url, std::string method,
                                                     std::optional<std::string> bearerToken,
                                                     std::optional<std::vector<std::uint8_t>> body,
                                                     std::chrono::nanoseconds timeout, HTTPTransport transport);

  // The body of a 2xx answer, else HostHTTPStatusError with the preview.
  static std::vector<std::uint8_t> judged(HTTPSessionResult result, const URL& url);
};

// URL errors -1001, -1003, -1004, -1005, -1009.
bool isRetryableTransportError(const std::exception& error);
// False for a cancellation, a HostHTTPStatusError and URL errors other than
// -1001, -1003, -1004, -1005, -1006, -1009 and -1200; true for any error
// outside the URL domain.
bool shouldFailover(const std::exception& error);
// A quarter of the request time-out, rounded to whole milliseconds, within 250...900 ms.
std::chrono::milliseconds preconnectTimeout(std::chrono::nanoseconds requestTimeout);

}  // namespace tessaran
