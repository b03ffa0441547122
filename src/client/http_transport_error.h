// http_transport_error.h: how a failed step of one HTTP exchange reaches the
// client API: a URL loading error (NSURLErrorDomain codes) that wraps the
// transport's own error as its underlying error, and says whether any byte
// of the request had been written when it failed.
//
// Mapping, by step:
//   resolving: an unknown name -1003, any other resolver failure -1006;
//   connecting: ECONNREFUSED (and EHOSTUNREACH) -1004, ENETUNREACH -1009,
//     a reset -1005;
//   TLS handshake: a refused server certificate -1202, the connection
//     closed or reset by the server -1005, anything else -1200;
//   sending and reading: a reset, a broken pipe or an early end -1005, a
//     response the parser refuses -1011;
//   any step: the step's time limit -1001, the caller's cancellation -999.
// Values; copy them between threads freely.
//
//   throw transportError(std::current_exception(), TransportStep::connect, false);
#pragma once

#include <exception>

#include "client/domain_error.h"

namespace tessaran {

enum class TransportStep { resolve, connect, handshake, exchange };

class HTTPTransportError : public DomainError {
 public:
  HTTPTransportError(DomainError error, bool requestSent) : DomainError(std::move(error)), requestSent_(requestSent) {}

  // Whether bytes of the request had left when the exchange failed: the
  // host may have acted on it.
  bool requestSent() const noexcept { return requestSent_; }

 private:
  bool requestSent_;
};

// `error` is what the step threw; `certificateRefused` says that the
// handshake failed because the server's certificate was refused.
HTTPTransportError transportError(const std::exception_ptr& error, TransportStep step, bool requestSent,
                                  bool certificateRefused = false);
// The step ran out of its time limit.
HTTPTransportError transportTimeout(bool requestSent);

// Whether the error is an HTTPTransportError whose request had been sent.
bool requestWasSent(const std::exception& error);
bool requestWasSent(const std::exception_ptr& error);

}  // namespace tessaran
