// domain_error.h: the one error form the client's connection code classifies
// and reports: a domain, a code, a description, and the errors it wraps (one
// underlying error and a list of further ones).
//
// Connection outcomes travel as DomainError values so that a time-out or a
// cancellation can be recognised however deeply it is wrapped
// (isTimeoutError, isCancellationError), and so that an attempt's failure can
// be recorded as a domain and a code. Any other exception converts to one
// (DomainError::from): a std::system_error of the system or generic category
// (Asio's own system category too) becomes the POSIX domain with its errno;
// other categories keep their name as the domain; an error of the client's
// own that names its form (BridgedError) gives that form; anything else
// becomes kUnknownErrorDomain with code 0.
//
// Descriptions are for people and logs: never put a secret into one.
// Values; copy them between threads freely. Wrapped errors are shared.
//
//   auto error = urlError(URLErrorCode::timedOut);
//   DomainError outer("tessaran.socket", 7, "probe failed", std::make_shared<DomainError>(error));
//   isTimeoutError(outer) == true
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.h"

namespace tessaran {

inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kUnknownErrorDomain = "tessaran.error";

// The URL loading codes the connection code produces and recognises.
namespace URLErrorCode {
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t badURL = -1000;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t dnsLookupFailed = -1006;
inline constexpr std::int64_t notConnectedToInternet = -1009;
inline constexpr std::int64_t badServerResponse = -1011;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t serverCertificateUntrusted = -1202;
}  // namespace URLErrorCode

class DomainError : public UserFacingError {
 public:
  DomainError(std::string domain, std::int64_t code, std::string description,
              std::shared_ptr<DomainError> underlying = nullptr,
              std::vector<std::shared_ptr<DomainError>> multipleUnderlying = {});

  // The error as a DomainError: itself when it is one, else converted as above.
  static DomainError from(const std::exception& error);
  static DomainError from(std::exception_ptr error);

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  // Also what().
  const std::string& description() const noexcept { return userMessage(); }

  // The one wrapped error, if any (the platform's "underlying error").
  const std::shared_ptr<DomainError>& underlying() const noexcept { return underlying_; }
  // Further wrapped errors, in order ("NSMultipleUnderlyingErrorsKey").
  const std::vector<std::shared_ptr<DomainError>>& multipleUnderlying() const noexcept { return multipleUnderlying_; }
  void setUnderlying(std::shared_ptr<DomainError> underlying) { underlying_ = std::move(underlying); }
  void setMultipleUnderlying(std::vector<std::shared_ptr<DomainError>> errors) { multipleUnderlying_ = std::move(errors); }

  // Domain, code and description; the wrapped errors are not compared.
  bool sameAs(const DomainError& other) const noexcept {
    return domain_ == other.domain_ && code_ == other.code_ && description() == other.description();
  }

 private:
  std::string domain_;
  std::int64_t code_;
  std::shared_ptr<DomainError> underlying_;
  std::vector<std::shared_ptr<DomainError>> multipleUnderlying_;
};

// An error of the client's own with a DomainError form of its own, which
// DomainError::from gives (an error that sums up failed attempts carries
// the code of the one that ended them, not 0).
class BridgedError {
 public:
  virtual ~BridgedError() = default;
  virtual DomainError domainError() const = 0;
};

// A URL loading error with its usual description ("bad URL", "cancelled",
// "The request timed out.", "Could not connect to the server."...), wrapping
// `underlying` when given.
DomainError urlError(std::int64_t code, std::shared_ptr<DomainError> underlying = nullptr);

// An errno value in the POSIX domain, described by strerror.
DomainError posixError(int errorNumber);

// The errors directly under `error`: the underlying one first, then the list.
std::vector<std::shared_ptr<DomainError>> underlyingErrors(const DomainError& error);

// `test` applied to a stored exception; false for none, or for one that is
// not a std::exception.
bool matchesStoredError(const std::exception_ptr& error, const std::function<bool(const std::exception&)>& test);

// Whether the error, or any error it wraps at any depth, is a time-out: the
// URL loading time-out, or ETIMEDOUT in the POSIX domain. Wrapped errors that
// refer back to each other end the search.
bool isTimeoutError(const std::exception& error);
bool isTimeoutError(const std::exception_ptr& error);

// Whether the error is the cancellation of the calling coroutine (Asio's
// operation_aborted, ECANCELED) or wraps a cancellation: the URL loading
// cancellation, or ECANCELED in the POSIX domain.
bool isCancellationError(const std::exception& error);
bool isCancellationError(const std::exception_ptr& error);

}  // namespace tessaran
