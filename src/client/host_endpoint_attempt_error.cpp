/*
 * Builds the error for an operation whose endpoint attempts all failed: the constructor fixes a
 * readable message from the last failure, and domainError() turns that same failure into a
 * DomainError for diagnostics.
 */
#include "client/host_endpoint_attempt_error.h"

#include "client/host_endpoint_selector.h"
#include "client/redacted_preview.h"

namespace tessaran {
namespace {

std::string messageFor(const std::string& phase, const std::vector<HostEndpointAttemptFailure>& failures) {
  // Returning here also keeps back() below from running on an empty vector.
  if (failures.empty()) return "No host endpoints are available for " + phase + ".";
  const auto& last = failures.back();
  return "All " + std::to_string(failures.size()) + " host endpoint attempts failed for " + phase + ". Last tried " +
         baseURLString(last.endpoint) + ": " + last.errorDescription;
}

}  // namespace

std::optional<DomainError> HostEndpointAttemptFailure::underlyingError(const DomainError& error) {
  // The wrapped error is returned as a copy, so the result does not depend on how long `error`
  // lives.
  if (!error.underlying()) return std::nullopt;
  return *error.underlying();
}

// The base class is initialised first, so messageFor reads failures before the last initialiser
// moves them away.
HostEndpointAttemptError::HostEndpointAttemptError(std::string_view hostID, std::string_view phase,
                                                   std::vector<HostEndpointAttemptFailure> failures)
    : UserFacingError(messageFor(redactedPreview(phase, 80, "unknown"), failures)),
      hostID_(redactedPreview(hostID, 120, "unknown")),
      phase_(redactedPreview(phase, 80, "unknown")),
      failures_(std::move(failures)) {}

DomainError HostEndpointAttemptError::domainError() const {
  if (failures_.empty()) {
    return DomainError(std::string(kURLErrorDomain), URLErrorCode::cannotConnectToHost, errorDescription());
  }
  const auto& last = failures_.back();
  std::shared_ptr<DomainError> underlying;
  // Both halves are needed: a domain without a code, or a code without a domain, gives no
  // underlying error.
  if (last.underlyingDomain && last.underlyingCode) {
    // Its description is not recorded; the domain and code are what a diagnostic line shows of it.
    underlying = std::make_shared<DomainError>(*last.underlyingDomain, *last.underlyingCode, std::string());
  }
  return DomainError(last.errorDomain, last.errorCode, errorDescription(), std::move(underlying));
}

}  // namespace tessaran
