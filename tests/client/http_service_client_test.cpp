// The request frame's pure rules: URLs built for an endpoint, the compared
// form of fingerprints, the insecure switch, the error tests and the warm-up
// time-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "client/domain_error.h"
#include "client/host_http_status_error.h"
#include "client/http_service_client.h"
#include "client/http_transport_error.h"
#include "client/pinned_session_delegate.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// Turns a refusal into nullopt, so one table can hold both good and bad inputs. The code is
// checked here too: a DomainError with any code but badURL fails the test, and an exception of
// another type is not caught at all.
std::optional<std::string> built(std::string_view host, std::int64_t port, bool tls, std::string_view path) {
  try {
    return HTTPServiceClient::makeURL(host, port, tls, path).text();
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::badURL);
    return std::nullopt;
  }
}

// The path may be relative to the endpoint or a complete URL. A complete URL passes only if its
// scheme, host and port are those of the endpoint. Hosts compare without regard to case, yet the
// caller's spelling is kept, as in MAC.local. Port 443 may be left out under https.
TEST(MakeURL, BuildsOnlyURLsOfTheEndpointsOwnOrigin) {
  struct Row {
    std::string host;
    std::int64_t port;
    bool tls;
    std::string path;
    // Empty when makeURL must refuse the row.
    std::optional<std::string> url;
  };
  // An empty path becomes "/", and an IPv6 host gains brackets. The refused rows cover another
  // origin, user info, a fragment, dot segments both plain and percent-encoded, a raw space, a
  // backslash, an encoded line feed, and ports just outside 1 to 65535.
  const std::vector<Row> rows{
      {"mac.local", 4280, true, "/v1/host", "https://mac.local:4280/v1/host"},
      {"mac.local", 4280, true, "", "https://mac.local:4280/"},
      {"fe80::1", 4280, false, "/v1/host?x=1", "http://[fe80::1]:4280/v1/host?x=1"},
      {"mac.local", 4280, true, "https://MAC.local:4280/v1/host", "https://MAC.local:4280/v1/host"},
      {"mac.local", 443, true, "https://mac.local/v1/host", "https://mac.local/v1/host"},
      {"mac.local", 4280, true, "https://other:4280/v1/host", std::nullopt},
      {"mac.local", 4280, true, "http://mac.local:4280/v1/host", std::nullopt},
      {"mac.local", 4280, true, "https://u@mac.local:4280/v1/host", std::nullopt},
      {"mac.local", 4280, true, "//other/v1/host", std::nullopt},
      {"mac.local", 4280, true, "/v1/host#x", std::nullopt},
      {"mac.local", 4280, true, "/v1/../secrets", std::nullopt},
      {"mac.local", 4280, true, "/v1/%2e%2e/secrets", std::nullopt},
      {"mac.local", 4280, true, "/v1/a b", std::nullopt},
      {"mac.local", 4280, true, "/v1/a\\b", std::nullopt},
      {"mac.local", 4280, true, "/v1/logs?q=%0A", std::nullopt},
      {"mac.local", 4280, true, "ftp://mac.local:4280/x", std::nullopt},
      {"mac.local", 0, true, "/v1/host", std::nullopt},
      {"mac.local", 65536, true, "/v1/host", std::nullopt},
      {"bad host", 4280, true, "/v1/host", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(built(row.host, row.port, row.tls, row.path), row.url) << row.path;
}

// Colons, dashes and white space are dropped and letters are lowered. Nullopt comes back only when
// there was no input or when nothing but separators was in it; other text has to stay a pin, even
// if it can match no certificate.
TEST(NormalizedFingerprint, ADamagedPinNeverReadsAsNoPin) {
  const std::string hex(64, 'a');
  std::string spaced;
  // Builds 32 pairs, "AA:AA:...:AA", with a colon before each pair but the first. Without the
  // colons and in lower case that is the 64 letters of hex.
  for (std::size_t i = 0; i < 64; i += 2) spaced += (i ? ":" : "") + std::string("AA");
  EXPECT_EQ(normalizedFingerprint(std::nullopt), std::nullopt);
  EXPECT_EQ(normalizedFingerprint(""), std::nullopt);
  EXPECT_EQ(normalizedFingerprint(" : - "), std::nullopt);
  EXPECT_EQ(normalizedFingerprint(spaced), hex);
  EXPECT_EQ(normalizedFingerprint(" " + hex + "\n"), hex);
  // Too short, or no hex digit at all: a pin, one that nothing matches.
  const auto shortPin = normalizedFingerprint("abcd");
  ASSERT_TRUE(shortPin);
  const auto wordPin = normalizedFingerprint("sha256/ZZZZ");
  ASSERT_TRUE(wordPin);
  // The pin has a value but differs from hex, so the delegate must refuse even though the callback
  // answers true.
  PinnedSessionDelegate delegate(wordPin, true);
  EXPECT_FALSE(delegate.accepts(hex, false, [] { return true; }));
}

TEST(EffectiveAllowInsecureTLS, StrictOnlyForMagicDNSOn443) {
  // Only a MagicDNS name on 443 serves the tailnet's publicly trusted
  // certificate: there alone public trust may stand in for a mismatched pin.
  struct Row {
    const char* host;
    std::int64_t port;
    bool tailnetHTTPS;
  };
  for (const auto& row : {Row{"mac.tail1.ts.net", 443, true}, Row{"H.TailXXXX.TS.NET", 443, true},
                          Row{"mac.tail1.ts.net", 4280, false}, Row{"h.tailXXXX.ts.net", 4280, false},
                          Row{"100.64.0.1", 443, false}, Row{"192.168.1.2", 4280, false}}) {
    EXPECT_EQ(isTailnetHTTPS(row.host, row.port), row.tailnetHTTPS) << row.host << ":" << row.port;
    EXPECT_EQ(effectiveAllowInsecureTLS(row.host, row.port, false), !row.tailnetHTTPS) << row.host << ":" << row.port;
    // A switch that is on wins in every row, the MagicDNS names on 443 included.
    EXPECT_TRUE(effectiveAllowInsecureTLS(row.host, row.port, true)) << row.host << ":" << row.port;
  }
}

// In this table failover is the wider test: each code that is retried also fails over, while -1006
// and -1200 move on to another endpoint without a retry on the same one.
TEST(ErrorTests, RetryAndFailoverDiffer) {
  struct Row {
    std::int64_t code;
    bool retried;
    bool failedOver;
  };
  const std::vector<Row> rows{{-1001, true, true},  {-1003, true, true},  {-1004, true, true},   {-1005, true, true},
                              {-1009, true, true},  {-1006, false, true}, {-1200, false, true},  {-1000, false, false},
                              {-1011, false, false}, {-1202, false, false}, {-999, false, false}};
  for (const auto& row : rows) {
    const DomainError error = urlError(row.code);
    EXPECT_EQ(isRetryableTransportError(error), row.retried) << row.code;
    EXPECT_EQ(shouldFailover(error), row.failedOver) << row.code;
  }
  // A status error means that the host did answer, so neither another try nor another endpoint is
  // called for. Its description is chosen by the reason string passed as the last argument.
  const HostHTTPStatusError status(503, URL{}, "pure_capture_unavailable");
  EXPECT_FALSE(isRetryableTransportError(status));
  EXPECT_FALSE(shouldFailover(status));
  EXPECT_EQ(status.errorDescription(), "Pure simulator capture is unavailable on this host.");
  // An exception from outside the URL domain still fails over. The exception to that is
  // operation_aborted, which asio reports for a cancelled operation: going on to the next endpoint
  // would undo the cancelling.
  EXPECT_TRUE(shouldFailover(std::runtime_error("outside the URL domain")));
  EXPECT_FALSE(shouldFailover(std::system_error(asio::error::operation_aborted)));
}

// The code depends on both the asio error and the step it happened in. The original stays
// reachable through underlying(), so the system's own number, here ECONNREFUSED, is not lost in
// the mapping.
TEST(TransportErrors, KeepTheOriginalAsUnderlying) {
  const auto refused = transportError(std::make_exception_ptr(std::system_error(asio::error::connection_refused)),
                                      TransportStep::connect, false);
  EXPECT_EQ(refused.code(), URLErrorCode::cannotConnectToHost);
  ASSERT_TRUE(refused.underlying());
  EXPECT_EQ(refused.underlying()->code(), ECONNREFUSED);
  const auto unknownName = transportError(std::make_exception_ptr(std::system_error(asio::error::host_not_found)),
                                          TransportStep::resolve, false);
  EXPECT_EQ(unknownName.code(), URLErrorCode::cannotFindHost);
  const auto resolver = transportError(std::make_exception_ptr(std::system_error(asio::error::no_recovery)),
                                       TransportStep::resolve, false);
  EXPECT_EQ(resolver.code(), URLErrorCode::dnsLookupFailed);
  const auto unreachable = transportError(std::make_exception_ptr(std::system_error(asio::error::network_unreachable)),
                                          TransportStep::connect, false);
  EXPECT_EQ(unreachable.code(), URLErrorCode::notConnectedToInternet);
  const auto reset = transportError(std::make_exception_ptr(std::system_error(asio::error::connection_reset)),
                                    TransportStep::exchange, true);
  EXPECT_EQ(reset.code(), URLErrorCode::networkConnectionLost);
  // Reads back the flag passed as true to transportError above.
  EXPECT_TRUE(requestWasSent(reset));
  EXPECT_TRUE(isTimeoutError(transportTimeout(false)));

  // In the handshake: the server going away is a lost connection; what TLS
  // refuses is a failed secure connection; a refused certificate wins.
  const std::vector<std::pair<std::error_code, std::int64_t>> handshakeRows{
      {asio::ssl::error::stream_truncated, URLErrorCode::networkConnectionLost},
      {asio::error::eof, URLErrorCode::networkConnectionLost},
      {asio::error::connection_reset, URLErrorCode::networkConnectionLost},
      {asio::error::broken_pipe, URLErrorCode::networkConnectionLost},
      {std::error_code(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER), asio::error::get_ssl_category()),
       URLErrorCode::secureConnectionFailed},
      {asio::ssl::error::unspecified_system_error, URLErrorCode::secureConnectionFailed},
  };
  // Each code is wrapped as a system_error and passed with the handshake step, the same way as the
  // connect and resolve cases above.
  for (const auto& [code, expected] : handshakeRows) {
    EXPECT_EQ(transportError(std::make_exception_ptr(std::system_error(code)), TransportStep::handshake, false).code(),
              expected)
        << code.message();
  }
  // The fourth argument says that the certificate was refused. The same connection_reset gives
  // networkConnectionLost in the table above, but serverCertificateUntrusted here.
  EXPECT_EQ(transportError(std::make_exception_ptr(std::system_error(asio::error::connection_reset)),
                           TransportStep::handshake, false, true)
                .code(),
            URLErrorCode::serverCertificateUntrusted);
}

// A quarter of the request's time-out, held between the two bounds: 500ms gives 125ms and is
// raised to 250ms, 10s gives 2500ms and is cut to 900ms. 1s and 3600ms land exactly on the bounds.
TEST(PreconnectTimeout, AQuarterWithin250To900Milliseconds) {
  EXPECT_EQ(preconnectTimeout(500ms), 250ms);
  EXPECT_EQ(preconnectTimeout(1s), 250ms);
  // 1010 / 4 is 252.5, which becomes 253: plain integer division would give 252 and fail here.
  EXPECT_EQ(preconnectTimeout(1010ms), 253ms);
  EXPECT_EQ(preconnectTimeout(2s), 500ms);
  EXPECT_EQ(preconnectTimeout(3600ms), 900ms);
  EXPECT_EQ(preconnectTimeout(10s), 900ms);
}

}  // namespace
}  // namespace tessaran
