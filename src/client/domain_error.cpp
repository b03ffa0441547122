/*
 * Converts exceptions into DomainError values and decides whether an error is a time-out or a
 * cancellation. DomainError::from does the conversion, and the two predicates compare domain and
 * code together. A DomainError is searched along with the errors it wraps, breadth first. The
 * overloads for stored exceptions rethrow through matchesStoredError and hand the caught object to
 * the overloads that take a reference.
 */
#include "client/domain_error.h"

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>

namespace tessaran {
namespace {

// Asio keeps its own category for errno values ("asio.system").
bool isSystemCategory(const std::error_category& category) {
  // Categories compare by object identity, not by name, so each of the three has to be listed.
  return category == std::system_category() || category == std::generic_category() ||
         category == asio::error::get_system_category();
}

// Looks at this one error; anywWrapped supplies the depth. The domain is tested with the code
// because a number has a meaning only within its domain.
bool isTimeout(const DomainError& error) {
  return (error.domain() == kURLErrorDomain && error.code() == URLErrorCode::timedOut) ||
         (error.domain() == kPOSIXErrorDomain && error.code() == ETIMEDOUT);
}

bool isCancellation(const DomainError& error) {
  return (error.domain() == kURLErrorDomain && error.code() == URLErrorCode::cancelled) ||
         (error.domain() == kPOSIXErrorDomain && error.code() == ECANCELED);
}

// Breadth first over the error and everything it wraps; each object is
// visited once, so errors that wrap each other end the walk.
template <class Test>
bool anyWrapped(const DomainError& root, Test test) {
  // Raw pointers are enough here: the caller holds the root and each parent's shared pointers hold
  // the rest. The wrapped errors must therefore not be replaced during the walk.
  std::deque<const DomainError*> queue{&root};
  std::set<const DomainError*> seen;
  while (!queue.empty()) {
    const DomainError* error = queue.front();
    queue.pop_front();
    // If A wraps B and B wraps A, the queue yields A, B, then A again; the second A is skipped,
    // the queue is empty and the loop ends.
    if (!seen.insert(error).second) continue;
    if (test(*error)) return true;
    for (const auto& wrapped : underlyingErrors(*error)) queue.push_back(wrapped.get());
  }
  return false;
}

}  // namespace

DomainError::DomainError(std::string domain, std::int64_t code, std::string description,
                         std::shared_ptr<DomainError> underlying,
                         std::vector<std::shared_ptr<DomainError>> multipleUnderlying)
    : UserFacingError(std::move(description)),
      domain_(std::move(domain)),
      code_(code),
      underlying_(std::move(underlying)),
      multipleUnderlying_(std::move(multipleUnderlying)) {}

DomainError DomainError::from(const std::exception& error) {
  // A copy of the error, whose wrapped errors are shared with the original, not cloned.
  if (const auto* domainError = dynamic_cast<const DomainError*>(&error)) return *domainError;
  // BridgedError does not derive from std::exception, so this is a cast across to another base of
  // the same object. It comes before the system_error test so that an error which is both gives
  // its own form.
  if (const auto* bridged = dynamic_cast<const BridgedError*>(&error)) return bridged->domainError();
  if (const auto* systemError = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code& code = systemError->code();
    // Only the number is passed on: posixError writes the description anew, so text the thrower
    // added to what() is not kept.
    if (isSystemCategory(code.category())) return posixError(code.value());
    return DomainError(code.category().name(), code.value(), code.message());
  }
  return DomainError(std::string(kUnknownErrorDomain), 0, error.what());
}

// Needs a non-null pointer, since rethrowing a null one is undefined. Rethrowing is how the stored
// object's type is recovered; the result is a value that does not depend on the caught exception.
DomainError DomainError::from(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& caught) {
    return from(caught);
  } catch (...) {
    return DomainError(std::string(kUnknownErrorDomain), 0, "unknown error");
  }
}

DomainError urlError(std::int64_t code, std::shared_ptr<DomainError> underlying) {
  std::string description;
  switch (code) {
    case URLErrorCode::cancelled: description = "cancelled"; break;
    case URLErrorCode::badURL: description = "bad URL"; break;
    case URLErrorCode::timedOut: description = "The request timed out."; break;
    case URLErrorCode::cannotFindHost: description = "A server with the specified hostname could not be found."; break;
    case URLErrorCode::cannotConnectToHost: description = "Could not connect to the server."; break;
    case URLErrorCode::networkConnectionLost: description = "The network connection was lost."; break;
    case URLErrorCode::dnsLookupFailed: description = "The host name could not be resolved."; break;
    case URLErrorCode::notConnectedToInternet: description = "The Internet connection appears to be offline."; break;
    case URLErrorCode::badServerResponse: description = "The server returned a bad response."; break;
    case URLErrorCode::secureConnectionFailed:
      description = "An SSL error has occurred and a secure connection to the server cannot be made.";
      break;
    case URLErrorCode::serverCertificateUntrusted: description = "The certificate for this server is invalid."; break;
    // A code without a text here keeps its number readable: -1002 gives "URL error -1002".
    default: description = "URL error " + std::to_string(code); break;
  }
  return DomainError(std::string(kURLErrorDomain), code, std::move(description), std::move(underlying));
}

DomainError posixError(int errorNumber) {
  return DomainError(std::string(kPOSIXErrorDomain), errorNumber, std::generic_category().message(errorNumber));
}

std::vector<std::shared_ptr<DomainError>> underlyingErrors(const DomainError& error) {
  std::vector<std::shared_ptr<DomainError>> result;
  if (error.underlying()) result.push_back(error.underlying());
  for (const auto& wrapped : error.multipleUnderlying()) {
    // Null entries are dropped, so callers can dereference each result without a check, as
    // anyWrapped does.
    if (wrapped) result.push_back(wrapped);
  }
  return result;
}

bool isTimeoutError(const std::exception& error) {
  // The cast comes first so that the walk runs over the caller's own object. A std::system_error
  // holding ETIMEDOUT takes the other path: it converts to the POSIX domain and matches there.
  if (const auto* domainError = dynamic_cast<const DomainError*>(&error)) return anyWrapped(*domainError, isTimeout);
  return isTimeout(DomainError::from(error));
}

bool matchesStoredError(const std::exception_ptr& error, const std::function<bool(const std::exception&)>& test) {
  // Both checks are needed: rethrowing a null pointer is undefined, and calling an empty
  // std::function throws.
  if (!error || !test) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    // The test runs while the exception is being handled, so its reference is valid only during
    // the call. Anything the test throws reaches the caller, as the handler below does not cover
    // this one.
    return test(caught);
  } catch (...) {
    return false;
  }
}

bool isTimeoutError(const std::exception_ptr& error) {
  // The lambda picks the overload that takes a reference; the bare name would be ambiguous as a
  // std::function argument.
  return matchesStoredError(error, [](const std::exception& caught) { return isTimeoutError(caught); });
}

bool isCancellationError(const std::exception& error) {
  if (const auto* domainError = dynamic_cast<const DomainError*>(&error)) {
    return anyWrapped(*domainError, isCancellation);
  }
  // Asio reports a cancelled coroutine as operation_aborted, which is
  // ECANCELED in the system category.
  return isCancellation(DomainError::from(error));
}

bool isCancellationError(const std::exception_ptr& error) {
  // A null pointer counts as no cancellation, because matchesStoredError answers false for it.
  return matchesStoredError(error, [](const std::exception& caught) { return isCancellationError(caught); });
}

}  // namespace tessaran
