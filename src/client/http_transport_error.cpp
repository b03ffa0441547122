/*
 * Turns whatever a failed step threw into one HTTPTransportError. transportError() rethrows the
 * stored exception to learn its type, codeFor() chooses the URL error code, and the original
 * travels along as the underlying error. transportTimeout() builds the same kind of error without
 * an exception to start from. requestWasSent() later reads back the flag recorded at the failure.
 */
#include "client/http_transport_error.h"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <system_error>

#include "net/http_client_response.h"

namespace tessaran {
namespace {

// The peer closed (without close_notify) or reset the connection.
bool endsTheConnection(const std::error_code& code) {
  return code == asio::error::eof || code == asio::ssl::error::stream_truncated || code == asio::error::connection_reset ||
         code == asio::error::connection_aborted || code == asio::error::broken_pipe;
}

// Checks run from the most specific cause to the least. A refused certificate comes first because
// it would otherwise end as the general handshake failure; cancellation and timeouts come before
// the switch because they mean the same in every step.
std::int64_t codeFor(const std::exception& error, TransportStep step, bool certificateRefused) {
  if (certificateRefused) return URLErrorCode::serverCertificateUntrusted;
  if (isCancellationError(error)) return URLErrorCode::cancelled;
  if (isTimeoutError(error)) return URLErrorCode::timedOut;
  if (const auto* response = dynamic_cast<const HTTPResponseError*>(&error)) {
    return response->errorCase() == HTTPResponseError::Case::truncated ? URLErrorCode::networkConnectionLost
                                                                       : URLErrorCode::badServerResponse;
  }
  // An exception that is no std::system_error leaves a zero code, which matches none of the
  // comparisons below, so the step's general result applies.
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  const std::error_code code = system ? system->code() : std::error_code();
  switch (step) {
    case TransportStep::resolve:
      if (code == asio::error::host_not_found) return URLErrorCode::cannotFindHost;
      return URLErrorCode::dnsLookupFailed;
    case TransportStep::connect:
      if (code == asio::error::network_unreachable) return URLErrorCode::notConnectedToInternet;
      if (code == asio::error::connection_reset) return URLErrorCode::networkConnectionLost;
      return URLErrorCode::cannotConnectToHost;
    case TransportStep::handshake:
      // A server that restarts, or sheds connections over its limit, ends
      // them mid-handshake: a lost connection, as safe to repeat as one lost
      // before the handshake began. What TLS itself refuses stays -1200.
      if (endsTheConnection(code)) return URLErrorCode::networkConnectionLost;
      return URLErrorCode::secureConnectionFailed;
    case TransportStep::exchange:
      // Only the exception's type counts here: a std::runtime_error gives badServerResponse, while
      // a std::system_error gives networkConnectionLost whatever its code.
      if (dynamic_cast<const HTTPResponseError*>(&error) == nullptr && !system) return URLErrorCode::badServerResponse;
      return URLErrorCode::networkConnectionLost;
  }
  return URLErrorCode::networkConnectionLost;
}

}  // namespace

// `error` must not be null, since std::rethrow_exception requires a stored exception.
HTTPTransportError transportError(const std::exception_ptr& error, TransportStep step, bool requestSent,
                                  bool certificateRefused) {
  try {
    std::rethrow_exception(error);
  } catch (const HTTPTransportError& already) {
    // An error that is already mapped keeps its own code and sent flag; the arguments of this call
    // are ignored, and it is not wrapped twice.
    return already;
  } catch (const std::exception& caught) {
    auto underlying = std::make_shared<DomainError>(DomainError::from(caught));
    return HTTPTransportError(urlError(codeFor(caught, step, certificateRefused), std::move(underlying)), requestSent);
  } catch (...) {
    // A thrown value outside std::exception offers nothing to convert, so no underlying error is
    // attached.
    return HTTPTransportError(urlError(URLErrorCode::networkConnectionLost), requestSent);
  }
}

HTTPTransportError transportTimeout(bool requestSent) {
  return HTTPTransportError(urlError(URLErrorCode::timedOut, std::make_shared<DomainError>(posixError(ETIMEDOUT))),
                            requestSent);
}

// False also covers errors of any other type, so it does not prove that nothing was sent.
bool requestWasSent(const std::exception& error) {
  const auto* transport = dynamic_cast<const HTTPTransportError*>(&error);
  return transport != nullptr && transport->requestSent();
}

bool requestWasSent(const std::exception_ptr& error) {
  return matchesStoredError(error, [](const std::exception& caught) { return requestWasSent(caught); });
}

}  // namespace tessaran
