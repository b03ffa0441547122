/*
 * Builds a checked URL for a host endpoint, sends one request on a pooled session and turns the
 * answer into body bytes or an error. For each attempt send() runs makeURL, exchange and judged in
 * that order, and an exception from any of them reaches the same retry decision. Nothing is kept
 * between attempts except the description and the transport, so URL and session are obtained
 * afresh. The predicates near the end sort caught errors: one for sending again, one with a wider
 * list of codes for failing over.
 */
#include "client/http_service_client.h"

#include <cmath>

#include "base/unicode/unicode.h"
#include "client/diagnostics_redaction.h"
#include "client/domain_error.h"
#include "client/host_http_status_error.h"
#include "client/http_transport_error.h"
#include "client/request_url_checks.h"
#include "models/bearer_token.h"
#include "models/url_host_security.h"

namespace tessaran {
namespace {

// The one exit of the URL checks below, so a caller sees the same error code whichever check
// refused. Being noreturn, it lets the code after a check dereference the optional just tested.
[[noreturn]] void badURL() { throw urlError(URLErrorCode::badURL); }

// Adds the port only when it differs from the scheme's default: https on 443 gives "mac.local",
// https on 4280 gives "mac.local:4280", and http on 443 keeps ":443" because its default is 80.
std::string hostField(const URL& url) {
  std::string host = url.host.value_or("");
  const std::int64_t defaultPort = url.scheme == "https" ? 443 : 80;
  if (url.port && *url.port != defaultPort) host += ":" + std::to_string(*url.port);
  return host;
}

// Checks the URL again after resolution, since the merged text is what gets requested and the
// reference alone was only part of it. A true result from validateRequestURL means refusal.
URL checkedResolved(const URL& reference, const URL& base) {
  URL url = reference.resolved(base);
  if (url.fragment) badURL();
  if (validateRequestURL(url.text())) badURL();
  return url;
}

}  // namespace

// Overwrites all three retry fields together. With these values send() pauses 300 ms after the
// first failure and 600 ms after the second; a third failure is thrown without a pause.
HTTPRequestDescription& HTTPRequestDescription::retrying() {
  maxAttempts = 3;
  retryBaseDelayMs = 300;
  shouldRetry = isRetryableTransportError;
  return *this;
}

// Undoes retrying(): assigning nullptr empties shouldRetry, which send() tests before calling it.
HTTPRequestDescription& HTTPRequestDescription::single() {
  maxAttempts = 1;
  retryBaseDelayMs = 0;
  shouldRetry = nullptr;
  return *this;
}

HTTPTransport HTTPTransport::live(asio::any_io_executor executor) {
  return HTTPTransport{.pool = HTTPSessionPool::shared(std::move(executor)), .sleep = steadySleep()};
}

URL HTTPServiceClient::makeURL(std::string_view host, std::int64_t port, bool useTLS, std::string_view path) {
  const auto normalized = URLHostSecurity::normalizedHost(host);
  if (!normalized) badURL();
  if (port < 1 || port > 65535) badURL();
  URL base{.scheme = std::string(useTLS ? "https" : "http"), .host = *normalized, .port = port};
  const auto sanitized = sanitizedRequestPath(path);
  if (!sanitized) badURL();
  // An empty path means the root, set directly because there is no reference to parse.
  if (sanitized->empty()) {
    base.path = "/";
    return base;
  }
  const auto reference = URL::parse(*sanitized);
  if (!reference) badURL();
  if (reference->fragment) badURL();
  if (!reference->scheme) {
    // A network-path reference ("//other/...") would leave this origin.
    if (reference->host) badURL();
    return checkedResolved(*reference, base);
  }
  if (*reference->scheme != "http" && *reference->scheme != "https") badURL();
  if (!isSameOrigin(*reference, base) || validateRequestURL(reference->text())) badURL();
  return *reference;
}

// Hosts are compared normalised and lowercased, and ports by effectivePort(), the same value
// exchange() connects to. User info in the candidate, or a missing or unnormalisable host on
// either side, counts as a different origin.
bool HTTPServiceClient::isSameOrigin(const URL& candidate, const URL& base) {
  if (candidate.user || candidate.password) return false;
  if (!candidate.host || !base.host) return false;
  const auto candidateHost = URLHostSecurity::normalizedHost(*candidate.host);
  const auto baseHost = URLHostSecurity::normalizedHost(*base.host);
  if (!candidateHost || !baseHost) return false;
  if (!candidate.scheme || !base.scheme || *candidate.scheme != *base.scheme) return false;
  if (candidate.effectivePort() != base.effectivePort()) return false;
  return unicode::lowercased(*candidateHost) == unicode::lowercased(*baseHost);
}

// TLS is chosen from the endpoint, while the address, the port and the Host value come from the
// URL. The two must therefore describe the same origin, as they do when send() builds the URL from
// the candidate's endpoint.
asio::awaitable<HTTPSessionResult> HTTPServiceClient::exchange(HostEndpoint endpoint,
                                                               std::optional<std::string> fingerprint,
                                                               bool allowInsecureTLS, URL url, std::string method,
                                                               std::optional<std::string> bearerToken,
                                                               std::optional<std::vector<std::uint8_t>> body,
                                                               std::chrono::nanoseconds timeout,
                                                               HTTPTransport transport) {
  HTTPClientRequest request{.method = std::move(method), .target = url.requestTarget(), .host = hostField(url)};
  if (bearerToken) {
    const std::string token(unicode::trimmed(*bearerToken));
    // An invalid token does not stop the request; it goes out without the Authorization header.
    if (BearerToken::isValid(token)) request.headers.emplace_back("Authorization", "Bearer " + token);
  }
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  const bool useTLS = endpoint.scheme == HostEndpoint::Scheme::https;
  // The caller's switch is not used directly: the result of this call, together with the TLS flag
  // and the fingerprint, selects the session.
  const bool insecure = effectiveAllowInsecureTLS(endpoint.host, endpoint.port, allowInsecureTLS);
  auto checkout = transport.pool->session(useTLS, std::move(fingerprint), insecure);
  auto session = co_await std::move(checkout);
  // The narrowing to 16 bits loses nothing for a URL from makeURL, which limits ports to
  // 1...65535; a direct caller has to keep to that range as well.
  HTTPSessionRequest sessionRequest{.host = url.host.value_or(""),
                                    .port = static_cast<std::uint16_t>(url.effectivePort()),
                                    .request = std::move(request),
                                    .timeout = timeout};
  auto performing = session->perform(std::move(sessionRequest));
  co_return co_await std::move(performing);
}

// Redirects such as 302 fall outside 200...299 and are thrown like other refusals. The explicit
// move is needed because a member of a parameter is not moved implicitly on return.
std::vector<std::uint8_t> HTTPServiceClient::judged(HTTPSessionResult result, const URL& url) {
  const int status = result.response.status;
  if (status >= 200 && status <= 299) return std::move(result.response.body);
  throw HostHTTPStatusError(status, url, responseBodyPreview(result.response.body));
}

asio::awaitable<std::vector<std::uint8_t>> HTTPServiceClient::send(HostEndpointCandidate candidate,
                                                                   HTTPRequestDescription description,
                                                                   HTTPTransport transport) {
  // The loop tests the limit only after an attempt, so 0 or a negative count still means one
  // attempt.
  const std::int64_t attempts = std::max<std::int64_t>(1, description.maxAttempts);
  const SleepFunction sleep = transport.sleep ? transport.sleep : steadySleep();
  for (std::int64_t attempt = 0;; ++attempt) {
    // Carries the error out of the handler, because co_await is not allowed inside a catch block
    // and the retry pause needs it.
    std::exception_ptr failure;
    try {
      const URL url = makeURL(candidate.endpoint.host, candidate.endpoint.port,
                              candidate.endpoint.scheme == HostEndpoint::Scheme::https, description.path);
      // Arguments are copied rather than moved, so a later attempt still has the complete
      // description.
      auto exchanging = exchange(candidate.endpoint, candidate.fingerprint, description.allowInsecureTLS, url,
                                 description.method, description.credentials.deviceToken, description.body,
                                 description.timeout, transport);
      auto result = co_await std::move(exchanging);
      co_return judged(std::move(result), url);
    } catch (...) {
      failure = std::current_exception();
    }
    bool retry = false;
    // With 3 attempts, indexes 0 and 1 may be retried; at index 2 the sum is 3 and the failure is
    // thrown on.
    if (attempt + 1 < attempts && description.shouldRetry) {
      try {
        // Rethrown only to reach the exception object for the predicate. Something not derived
        // from std::exception leaves retry false.
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        retry = description.shouldRetry(error);
      } catch (...) {
      }
    }
    if (!retry) std::rethrow_exception(failure);
    // The pause grows linearly: a base of 300 gives 300 x 1, then 300 x 2 = 600 ms.
    const auto pause = std::chrono::milliseconds(description.retryBaseDelayMs * static_cast<std::uint64_t>(attempt + 1));
    co_await sleep(pause);
    // A pause ended by the caller's cancellation ends the request with it.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }
}

// An error that is not a DomainError is refused before bridging. dnsLookupFailed and
// secureConnectionFailed are not retried here, although shouldFailover accepts both.
bool isRetryableTransportError(const std::exception& error) {
  if (dynamic_cast<const DomainError*>(&error) == nullptr) return false;
  const DomainError bridged = DomainError::from(error);
  if (bridged.domain() != kURLErrorDomain) return false;
  switch (bridged.code()) {
    case URLErrorCode::timedOut:
    case URLErrorCode::cannotFindHost:
    case URLErrorCode::cannotConnectToHost:
    case URLErrorCode::networkConnectionLost:
    case URLErrorCode::notConnectedToInternet:
      return true;
    default:
      return false;
  }
}

// Cancellation and HTTP status errors are ruled out first, because the domain test further down
// answers true for whatever lies outside the URL domain. URL errors not listed, badURL and
// serverCertificateUntrusted among them, give false.
bool shouldFailover(const std::exception& error) {
  if (isCancellationError(error)) return false;
  if (dynamic_cast<const HostHTTPStatusError*>(&error) != nullptr) return false;
  const DomainError bridged = DomainError::from(error);
  if (bridged.domain() != kURLErrorDomain) return true;
  switch (bridged.code()) {
    case URLErrorCode::timedOut:
    case URLErrorCode::cannotFindHost:
    case URLErrorCode::cannotConnectToHost:
    case URLErrorCode::networkConnectionLost:
    case URLErrorCode::dnsLookupFailed:
    case URLErrorCode::notConnectedToInternet:
    case URLErrorCode::secureConnectionFailed:
      return true;
    default:
      return false;
  }
}

// Seconds x 250 is a quarter of the time in milliseconds: 2 s gives 500, 10 s gives 2500 and is
// cut to 900, 0.5 s gives 125 and is raised to 250. Zero also ends at 250.
std::chrono::milliseconds preconnectTimeout(std::chrono::nanoseconds requestTimeout) {
  const double seconds = std::chrono::duration<double>(requestTimeout).count();
  const auto milliseconds = static_cast<std::int64_t>(std::round(seconds * 250.0));
  return std::chrono::milliseconds(std::clamp<std::int64_t>(milliseconds, 250, 900));
}

}  // namespace tessaran
