/*
 * Checks the helpers that sort errors into timeouts and cancellations, and those that vet request
 * paths, request URLs and text meant for display. Classification looks at domain and code together
 * and follows wrapped errors, so the tests build chains, lists and a ring of them. Foreign
 * exceptions are first turned into a DomainError, which keeps the errno value of a system error.
 * The path, URL and preview tests work on literal strings, with invisible characters written as
 * escapes.
 */
#include <asio/error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "client/domain_error.h"
#include "client/redacted_preview.h"
#include "client/request_url_checks.h"

namespace tessaran {
namespace {

std::shared_ptr<DomainError> wrapped(DomainError error) { return std::make_shared<DomainError>(std::move(error)); }

// Neither its domain nor its code counts as a timeout or a cancellation, so a match in these tests
// can only come from an error it wraps.
DomainError other(std::shared_ptr<DomainError> underlying = nullptr,
                  std::vector<std::shared_ptr<DomainError>> multiple = {}) {
  return DomainError("tessaran.socket", 7, "socket failed", std::move(underlying), std::move(multiple));
}

TEST(ErrorClassification, DirectCodes) {
  EXPECT_TRUE(isTimeoutError(urlError(URLErrorCode::timedOut)));
  EXPECT_FALSE(isCancellationError(urlError(URLErrorCode::timedOut)));
  EXPECT_TRUE(isTimeoutError(posixError(ETIMEDOUT)));
  EXPECT_TRUE(isCancellationError(urlError(URLErrorCode::cancelled)));
  EXPECT_TRUE(isCancellationError(posixError(ECANCELED)));
  EXPECT_FALSE(isTimeoutError(posixError(ECONNREFUSED)));
  EXPECT_FALSE(isCancellationError(urlError(URLErrorCode::badURL)));
  // The same code in another domain is something else.
  EXPECT_FALSE(isTimeoutError(DomainError("other", URLErrorCode::timedOut, "x")));
}

TEST(ErrorClassification, WrappedErrorsAreSearched) {
  EXPECT_TRUE(isTimeoutError(other(wrapped(posixError(ETIMEDOUT)))));
  // The first entry does not match, so the search has to go on to the second.
  EXPECT_TRUE(isTimeoutError(other(nullptr, {wrapped(posixError(EPIPE)), wrapped(posixError(ETIMEDOUT))})));
  // Three wrappers lie above the timeout, so looking one level down is not enough.
  EXPECT_TRUE(isTimeoutError(other(wrapped(other(wrapped(other(wrapped(urlError(URLErrorCode::timedOut)))))))));
  EXPECT_TRUE(isCancellationError(other(nullptr, {wrapped(urlError(URLErrorCode::cancelled))})));
  EXPECT_FALSE(isTimeoutError(other(wrapped(other()))));
}

TEST(ErrorClassification, ErrorsThatWrapEachOtherEndTheWalk) {
  auto first = wrapped(other());
  auto second = wrapped(other(first));
  // This closes the ring: first wraps second, which wraps first. A walk that followed the links
  // without any bound would never return.
  first->setUnderlying(second);
  EXPECT_FALSE(isTimeoutError(*first));
  EXPECT_FALSE(isCancellationError(*second));
  first->setUnderlying(nullptr);  // let the pair go
}

TEST(ErrorClassification, OtherExceptionsAreConverted) {
  const std::system_error aborted(asio::error::operation_aborted);
  EXPECT_TRUE(isCancellationError(aborted));
  EXPECT_TRUE(isCancellationError(std::make_exception_ptr(aborted)));
  EXPECT_TRUE(isTimeoutError(std::system_error(std::make_error_code(std::errc::timed_out))));
  // The message text plays no part: only the domain and code decide.
  EXPECT_FALSE(isTimeoutError(std::runtime_error("timed out")));
  // A null exception_ptr must be answered with false, since rethrowing it would be undefined
  // behaviour.
  EXPECT_FALSE(isCancellationError(std::exception_ptr()));

  const DomainError converted = DomainError::from(std::system_error(std::make_error_code(std::errc::connection_refused)));
  EXPECT_EQ(converted.domain(), kPOSIXErrorDomain);
  EXPECT_EQ(converted.code(), ECONNREFUSED);
  EXPECT_EQ(DomainError::from(std::runtime_error("boom")).domain(), kUnknownErrorDomain);
}

TEST(RequestPath, TrimsAndAcceptsOrdinaryPaths) {
  EXPECT_EQ(sanitizedRequestPath(" /v1/host\n"), "/v1/host");
  // %41 is an escaped "A" and comes back still escaped: the path is checked but not rewritten,
  // apart from trimming at the ends.
  EXPECT_EQ(sanitizedRequestPath("/v1/simulators/ABC/sessions?x=%41"), "/v1/simulators/ABC/sessions?x=%41");
}

TEST(RequestPath, RefusesUnsafePaths) {
  // The cases cover raw whitespace, a fragment, a backslash, an escaped slash and NUL, a malformed
  // escape, dot segments, and the invisible U+200B. "%2e%2E" decodes to "..", so dot segments have
  // to be looked for after decoding.
  for (const char* path : {"/v1/a b", "/v1/a\tb", "/v1/#frag", "/v1\\host", "/v1/a%2Fb", "/v1/a%00", "/v1/%zz",
                           "/v1/../host", "/v1/%2e%2E/host", "/./v1", "/v1/\xe2\x80\x8b"}) {
    EXPECT_EQ(sanitizedRequestPath(path), std::nullopt) << path;
  }
}

// The result converts to true when the URL is refused, so EXPECT_FALSE marks the accepted ones.
// Escapes count by what they decode to: %0A is a line feed, refused in a query value just as %0D
// is in a name.
TEST(RequestURL, RefusesControlCharactersInPathAndQuery) {
  EXPECT_FALSE(validateRequestURL("https://mac.local:4280/v1/logs?level=info&udid=ABC"));
  EXPECT_TRUE(validateRequestURL("https://mac.local:4280/v1/logs?q=a%0Ab"));
  EXPECT_TRUE(validateRequestURL("https://mac.local:4280/v1/logs?a%0D=b"));
  EXPECT_TRUE(validateRequestURL("https://mac.local:4280/v1/%07/logs"));
  EXPECT_FALSE(validateRequestURL("https://mac.local:4280/v1/logs"));
  // A query that cannot be taken apart is left to the builders.
  EXPECT_FALSE(validateRequestURL("https://mac.local:4280/v1/logs?q=%0A&bad=%zz"));
  // The fragment is not part of the query.
  EXPECT_FALSE(validateRequestURL("https://mac.local:4280/v1/logs?q=1#%0A"));
}

TEST(ControlCharacters, CoversControlAndFormatCategories) {
  EXPECT_FALSE(containsControlCharacters(""));
  EXPECT_FALSE(containsControlCharacters("plain text"));
  EXPECT_TRUE(containsControlCharacters("a\x7f"));
  EXPECT_TRUE(containsControlCharacters("zero\xe2\x80\x8bwidth"));  // U+200B, Cf
}

TEST(RedactedPreview, ReplacesControlsTrimsAndCuts) {
  struct Case {
    const char* name;
    std::string text;
    int limit;
    std::optional<std::string_view> fallback;
    std::string expected;
  };
  // Controls become "?" before trimming, so "  refused\n" loses its leading spaces but keeps a
  // mark for the newline. The limit counts grapheme clusters, and the ellipsis comes on top of it:
  // "abcdef" cut at 3 gives "abc...". A negative limit acts as zero. The literal is split after
  // \x81 because the next "e" would otherwise be read as another hex digit.
  const Case cases[] = {
      {"control kept visible", "  refused\n", 80, std::nullopt, "refused?"},
      {"empty gives fallback", " \n ", 120, "unknown", "unknown"},
      {"only controls give fallback", "\x01\x02", 120, "unknown", "unknown"},
      {"only controls without fallback", "\x01\x02", 120, std::nullopt, "??"},
      {"cut with ellipsis", "abcdef", 3, std::nullopt, "abc..."},
      {"grapheme clusters count once", "e\xcc\x81" "e\xcc\x81" "e", 2, std::nullopt, "e\xcc\x81" "e\xcc\x81..."},
      {"negative limit", "abc", -4, std::nullopt, "..."},
      {"exact length kept", "abc", 3, std::nullopt, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedPreview(c.text, c.limit, c.fallback), c.expected) << c.name;
}

}  // namespace
}  // namespace tessaran
