// host_endpoint_attempt_error.h: the record of one failed attempt on one
// endpoint, and the error an operation throws when every endpoint it tried
// failed.
//
// The client API fills HostEndpointAttemptFailure from the error it met,
// passing every text through redactedPreview first and the description
// through the free-text redaction too, so no field holds a secret.
// HostEndpointAttemptError's message names the number of failures, the
// phase and the last endpoint tried with its error:
//   "All 3 host endpoint attempts failed for ws_probe. Last tried https://10.0.0.5:4280: Connection refused"
// As a DomainError (DomainError::from, errorDiagnostics) it has the domain
// and code of the last failure, and that failure's underlying domain and
// code; without failures, URL error cannotConnectToHost, as the failover
// loop fails when it is given no candidate.
// Values; copy them between threads freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/typed_error.h"
#include "client/domain_error.h"
#include "models/host_endpoint.h"

namespace tessaran {

struct HostEndpointAttemptFailure {
  HostEndpoint endpoint;
  // The candidate's key.
  std::string key;
  // The step of the operation that failed ("ws_probe" for the socket probe).
  std::string phase;
  std::string errorDomain;
  std::int64_t errorCode = 0;
  std::string errorDescription;
  bool timedOut = false;
  // From the start of the attempt to the failure.
  std::optional<double> latencyMs;
  std::optional<std::string> underlyingDomain;
  std::optional<std::int64_t> underlyingCode;

  bool operator==(const HostEndpointAttemptFailure&) const = default;

  // The error wrapped directly under `error` (its underlying error), if any.
  static std::optional<DomainError> underlyingError(const DomainError& error);
};

class HostEndpointAttemptError : public UserFacingError, public BridgedError {
 public:
  // `hostID` is kept as a preview of at most 120 characters and `phase` of
  // at most 80, each "unknown" when nothing printable is left.
  HostEndpointAttemptError(std::string_view hostID, std::string_view phase,
                           std::vector<HostEndpointAttemptFailure> failures);

  const std::string& hostID() const noexcept { return hostID_; }
  const std::string& phase() const noexcept { return phase_; }
  // In the order the attempts failed.
  const std::vector<HostEndpointAttemptFailure>& failures() const noexcept { return failures_; }

  const std::string& errorDescription() const noexcept { return userMessage(); }

  DomainError domainError() const override;

  bool operator==(const HostEndpointAttemptError& other) const {
    return hostID_ == other.hostID_ && phase_ == other.phase_ && failures_ == other.failures_;
  }

 private:
  std::string hostID_;
  std::string phase_;
  std::vector<HostEndpointAttemptFailure> failures_;
};

}  // namespace tessaran
