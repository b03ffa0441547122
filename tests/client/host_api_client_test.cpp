// The host API client against scripted loopback servers: certificate pins
// decided inside the handshake, retries and failover by error, the write
// operations that must not run twice, ids that must stay one path segment,
// and the pairing answer's fingerprint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json_errors.h"
#include "client/domain_error.h"
#include "client/host_endpoint_attempt_error.h"
#include "client/host_http_status_error.h"
#include "client/support/api_harness.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using testing::APIHarness;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::TestPKI;
using namespace std::chrono_literals;

// The hostId in here is what tests compare to tell that an answer was received and decoded.
constexpr const char* kHostInfo =
    R"({"appVersion":"1.0","features":{"touchInjection":true,"webrtc":true,"websocketVideo":false},"hostId":"H1","name":"Mac","os":{"name":"Linux","version":"6"},"xcode":{"path":"/x","version":"16"}})";
// The device token that getHost and the fixture's stored credentials share. It is expected in the
// Authorization header, so the exact request text below depends on it.
constexpr const char* kToken = "device-token-123";

// A port on loopback that refuses connections.
std::uint16_t refusingPort() {
  // Port 0 lets the system pick a free port. Its number is read before the close, since a closed
  // acceptor has no local endpoint to ask.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

// Gives the code of an error in the URL domain and 0 for anything else, so a wrong kind of error
// fails the comparison with a URL code. The pointer must not be null, because rethrow_exception
// requires an exception.
std::int64_t urlCodeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DomainError& domainError) {
    return domainError.domain() == kURLErrorDomain ? domainError.code() : 0;
  } catch (...) {
    return 0;
  }
}

// Fills in the endpoint, the pin and the key derived from the endpoint; the remaining fields keep
// their defaults. A tailnet row therefore differs from a LAN row in host name, port and key alone.
HostEndpointCandidate candidateFor(std::string host, std::int64_t port, std::optional<std::string> pin,
                                   HostEndpoint::Scheme scheme = HostEndpoint::Scheme::https) {
  HostEndpoint endpoint{std::move(host), port, scheme};
  return HostEndpointCandidate{.endpoint = endpoint, .fingerprint = std::move(pin), .key = endpointKey(endpoint)};
}

// Carries a token but no retry policy. A test that wants repeats calls retrying on its copy.
HTTPRequestDescription getHost() {
  return HTTPRequestDescription{.method = "GET", .path = "/v1/host", .credentials = {.deviceToken = kToken}};
}

// One case of the pin decision: where the server is reached, what certificate it shows, what pin
// the client holds and whether the request may go out.
struct PinRow {
  std::string name;
  bool tailnet;         // "mac.tail1.ts.net" on 443, else 127.0.0.1 on the server's port
  bool publicCertificate;  // from the test root (trusted), else self-signed
  enum Pin { none, matching, other } pin;
  bool accepted;
};

class PinRows : public ::testing::TestWithParam<PinRow> {};

TEST_P(PinRows, DecideInsideTheHandshake) {
  const PinRow row = GetParam();
  const auto identity = row.publicCertificate ? TestPKI::shared().issue({"mac.tail1.ts.net"}, {"127.0.0.1"})
                                              : TestPKI::shared().selfSigned("mac.tail1.ts.net");
  ScriptedServer server(identity);
  server.setDefault({.status = 200, .body = kHostInfo});
  APIHarness harness;
  std::optional<std::string> pin;
  if (row.pin == PinRow::matching) pin = identity.fingerprint;
  // The fingerprint of a certificate made for this purpose, which the server never presents.
  if (row.pin == PinRow::other) pin = TestPKI::shared().selfSigned("elsewhere").fingerprint;
  HostEndpointCandidate candidate = candidateFor("127.0.0.1", server.port(), pin);
  if (row.tailnet) {
    // The client believes it talks to port 443 of the tailnet name, while the harness leads the
    // connection to the scripted server's port on loopback.
    harness.map("mac.tail1.ts.net", 443, server.port());
    candidate = candidateFor("mac.tail1.ts.net", 443, pin);
  }
  // The error is kept instead of being asserted on the spot, so one path serves both accepted and
  // refused rows.
  std::exception_ptr failure;
  try {
    harness.run(HTTPServiceClient::send(candidate, getHost(), harness.transport));
  } catch (...) {
    failure = std::current_exception();
  }
  if (row.accepted) {
    EXPECT_FALSE(failure) << row.name;
    EXPECT_EQ(server.requests().size(), 1u);
  } else {
    EXPECT_EQ(urlCodeOf(failure), URLErrorCode::serverCertificateUntrusted) << row.name;
    // Refused inside the handshake: not one byte of the request (nor the token) left.
    EXPECT_TRUE(server.requests().empty()) << row.name;
    EXPECT_TRUE(harness.pauses.empty()) << "a refused certificate is not retried";
  }
}

// On the LAN a pin decides alone: another certificate is refused even if it is publicly trusted,
// and without a pin a self-signed one passes. On the tailnet name at 443 either a matching pin or
// public trust is enough, so a wrong pin passes with a trusted certificate and a missing pin fails
// with a self-signed one. Tests are named by index because the row names contain spaces and
// commas, which GoogleTest does not allow in a test name.
INSTANTIATE_TEST_SUITE_P(
    Pins, PinRows,
    ::testing::Values(PinRow{"LAN, matching pin", false, false, PinRow::matching, true},
                      PinRow{"LAN, another certificate than pinned", false, true, PinRow::other, false},
                      PinRow{"LAN, no pin, self-signed", false, false, PinRow::none, true},
                      PinRow{"tailnet 443, matching pin, self-signed", true, false, PinRow::matching, true},
                      PinRow{"tailnet 443, other pin, publicly trusted", true, true, PinRow::other, true},
                      PinRow{"tailnet 443, other pin, self-signed", true, false, PinRow::other, false},
                      PinRow{"tailnet 443, no pin, publicly trusted", true, true, PinRow::none, true},
                      PinRow{"tailnet 443, no pin, self-signed", true, false, PinRow::none, false}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST(HTTPServiceClient, RequestBytesCarryOnlyTheFramingAndThePartsHeaders) {
  ScriptedServer server;
  server.setDefault({.status = 200, .body = "{}"});
  APIHarness harness;
  auto description = getHost();
  description.method = "POST";
  description.path = "/v1/simulators/A/command";
  description.body = std::vector<std::uint8_t>{'{', '}'};
  harness.run(HTTPServiceClient::send(candidateFor("127.0.0.1", server.port(), std::nullopt, HostEndpoint::Scheme::http),
                                      description, harness.transport));
  ASSERT_EQ(server.requests().size(), 1u);
  // Compares the whole request, so an added header or a changed order fails here. Content-Length
  // is 2 for the two bytes of the body, and the port appears in Host because it is not the default
  // for http.
  EXPECT_EQ(server.requests()[0], "POST /v1/simulators/A/command HTTP/1.1\r\n"
                                  "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                                  "Content-Length: 2\r\n"
                                  "Connection: close\r\n"
                                  "Authorization: Bearer device-token-123\r\n"
                                  "Content-Type: application/json\r\n"
                                  "\r\n{}");
}

TEST(HTTPServiceClient, RetryingPolicyRepeatsRefusedConnectionsWithGrowingPauses) {
  APIHarness harness;
  auto description = getHost();
  description.retrying();
  std::exception_ptr failure;
  try {
    harness.run(HTTPServiceClient::send(candidateFor("127.0.0.1", refusingPort(), std::nullopt), description, harness.transport));
  } catch (...) {
    failure = std::current_exception();
  }
  EXPECT_EQ(urlCodeOf(failure), URLErrorCode::cannotConnectToHost);
  // Two pauses mean three attempts: one at once, one after 300 ms and one after a further 600 ms.
  // The error of the refused connection is what comes out at the end.
  EXPECT_THAT(harness.pauses, ElementsAre(300ms, 600ms));
}

// A host that restarts, or sheds connections over its limit, ends them in
// the middle of the handshake: a lost connection, repeated like any other;
// a certificate the pin refuses is never asked again.
TEST(HTTPServiceClient, AConnectionLostInTheHandshakeIsRetriedARefusedPinIsNot) {
  using Behaviour = ScriptedReply::Behaviour;
  // The script covers the first connections, one reply each, and the default answer takes over
  // after it. attempts is compared with the connections the server saw, and pauses with the waits
  // the client asked for between them.
  struct Row {
    std::string name;
    std::vector<ScriptedReply> script;  // then answers 200
    bool otherPin;
    std::int64_t code;  // 0: answered
    int attempts;
    std::vector<std::chrono::milliseconds> pauses;
  };
  const ScriptedReply closing{.behaviour = Behaviour::closeInHandshake};
  const ScriptedReply resetting{.behaviour = Behaviour::resetInHandshake};
  // Three broken handshakes use up the three attempts, so the loss is reported after 300 and 600
  // ms. With one broken handshake the second attempt is answered after the first pause. The wrong
  // pin ends at one connection and no pause, although the request has the same retry policy.
  const std::vector<Row> rows{
      {"closed in every handshake", {closing, closing, closing}, false, URLErrorCode::networkConnectionLost, 3, {300ms, 600ms}},
      {"reset in every handshake", {resetting, resetting, resetting}, false, URLErrorCode::networkConnectionLost, 3,
       {300ms, 600ms}},
      {"closed once, then answered", {closing}, false, 0, 2, {300ms}},
      {"reset once, then answered", {resetting}, false, 0, 2, {300ms}},
      {"another certificate than pinned", {}, true, URLErrorCode::serverCertificateUntrusted, 1, {}},
  };
  const auto identity = TestPKI::shared().selfSigned("mac.local");
  const auto elsewhere = TestPKI::shared().selfSigned("elsewhere");
  for (const auto& row : rows) {
    // A new server and harness per row start the connection count and the pauses from nothing.
    ScriptedServer server(identity);
    server.script(row.script);
    server.setDefault({.status = 200, .body = kHostInfo});
    APIHarness harness;
    auto description = getHost();
    description.retrying();
    // The server presents identity in each row, so the other fingerprint is what makes the last
    // row fail.
    const auto pin = row.otherPin ? elsewhere.fingerprint : identity.fingerprint;
    std::exception_ptr failure;
    try {
      harness.run(HTTPServiceClient::send(candidateFor("127.0.0.1", server.port(), pin), description, harness.transport));
    } catch (...) {
      failure = std::current_exception();
    }
    // A row that was answered has no exception, and urlCodeOf must not be given a null pointer,
    // hence the check and the 0.
    EXPECT_EQ(failure ? urlCodeOf(failure) : 0, row.code) << row.name;
    EXPECT_EQ(server.connections(), row.attempts) << row.name;
    EXPECT_EQ(harness.pauses, row.pauses) << row.name;
  }
}

TEST(HTTPServiceClient, StatusOutside2xxIsNeverRetried) {
  ScriptedServer server;
  server.setDefault({.status = 503, .body = R"({"error":"busy","token":"s3cret"})"});
  APIHarness harness;
  auto description = getHost();
  // The policy that repeats lost connections is switched on here, so the single connection below
  // shows that a status ends the request in spite of it.
  description.retrying();
  try {
    harness.run(HTTPServiceClient::send(candidateFor("127.0.0.1", server.port(), std::nullopt, HostEndpoint::Scheme::http),
                                        description, harness.transport));
    FAIL() << "expected a status error";
  } catch (const HostHTTPStatusError& error) {
    EXPECT_EQ(error.statusCode(), 503);
    // The preview keeps the shape of the body and replaces just the token's value, so the reason
    // for the refusal stays readable.
    EXPECT_EQ(error.bodyPreview(), R"({"error":"busy","token":"<redacted>"})");
    EXPECT_FALSE(error.errorDescription());
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(harness.pauses.empty());
}

// The client keeps the first 64 KiB of a refusal's body: a longer JSON body
// arrives cut, no longer parses, and is read as JSON cut short. Its token
// shows neither way.
TEST(HTTPServiceClient, ARefusalBodyCutAt64KiBShowsNoSecret) {
  // The two bodies have 1045 and 70045 bytes. The first stays whole and parses; the second passes
  // 65536 bytes and is cut inside the trace text. The token stands near the start, so it is still
  // there after the cut and has to be hidden in both cases.
  for (const std::size_t filler : {1000u, 70000u}) {
    const std::string body = R"({"data":{"sessionToken":"abc123","trace":")" + std::string(filler, 'x') + R"("}})";
    ScriptedServer server;
    server.setDefault({.status = 403, .body = body});
    APIHarness harness;
    try {
      harness.run(HTTPServiceClient::send(candidateFor("127.0.0.1", server.port(), std::nullopt, HostEndpoint::Scheme::http),
                                          getHost(), harness.transport));
      // ADD_FAILURE does not leave the test, so the second size still runs; FAIL would return
      // here.
      ADD_FAILURE() << "expected a status error, body of " << body.size() << " bytes";
    } catch (const HostHTTPStatusError& error) {
      EXPECT_EQ(error.statusCode(), 403);
      EXPECT_EQ(error.bodyPreview().find("abc123"), std::string::npos) << error.bodyPreview();
      // Both previews must begin alike, with the key still visible and its value replaced.
      // Searching for the secret alone would also pass on an empty preview.
      EXPECT_TRUE(error.bodyPreview().starts_with(R"({"data":{"sessionToken":"<redacted>")")) << error.bodyPreview();
    }
  }
}

TEST(HTTPServiceClient, APooledSessionResumesItsTLSSession) {
  const auto identity = TestPKI::shared().selfSigned("mac.local");
  ScriptedServer server(identity);
  server.setDefault({.status = 200, .body = kHostInfo});
  APIHarness harness;
  const auto endpoint = HostEndpoint{"127.0.0.1", server.port(), HostEndpoint::Scheme::https};
  const URL url = HTTPServiceClient::makeURL("127.0.0.1", server.port(), true, "/v1/host");
  // Both calls go through the same harness.transport, which is what carries the TLS session from
  // the first exchange to the second.
  auto once = [&] {
    return harness.run(HTTPServiceClient::exchange(endpoint, identity.fingerprint, false, url, "GET", std::nullopt,
                                                   std::nullopt, 10s, harness.transport));
  };
  const auto first = once();
  const auto second = once();
  EXPECT_FALSE(first.resumedTLSSession);
  EXPECT_TRUE(second.resumedTLSSession);
  // A resumed handshake does not send the certificate again, yet the exchange still has to report
  // whose it was.
  EXPECT_EQ(second.peerFingerprint, identity.fingerprint);
}

// Runs whole HostAPIClient operations, from credentials through the choice of candidates to the
// decoded answer, against plain http servers. The harness collects records, pauses and warmed
// endpoints from each client a test makes, so these lists grow over the calls of one test.
class HostAPIPipeline : public ::testing::Test {
 protected:
  // Needs at least one port, since the first is read without a check.
  HostRef hostWith(std::vector<std::uint16_t> ports) {
    HostRef host{.id = "H1", .displayName = "Mac", .host = "127.0.0.1", .port = ports.front()};
    for (auto port : ports) {
      host.endpoints.push_back(StoredHostEndpoint{.host = "127.0.0.1", .port = port, .scheme = HostEndpoint::Scheme::http});
    }
    // Naming the first port as the last one that worked puts it at the head of the candidates. The
    // failover tests rely on this order.
    host.lastEndpointKey = "http://127.0.0.1:" + std::to_string(ports.front());
    return host;
  }

  // Each call makes a new client on the shared harness. The credentials are stored under H1 and
  // must match the id that hostWith gives the host.
  HostAPIClient client() { return harness.client(testing::memoryCredentials({{"H1", {.deviceToken = kToken}}})); }

  APIHarness harness;
};

TEST_F(HostAPIPipeline, FailsOverFromARefusingEndpointAndRecordsBoth) {
  ScriptedServer server;
  server.setDefault({.status = 200, .body = kHostInfo});
  const auto refusing = refusingPort();
  const auto host = hostWith({refusing, server.port()});
  const auto info = harness.run(client().fetchHostInfo(host));
  EXPECT_EQ(info.hostId, "H1");
  const std::string first = "http://127.0.0.1:" + std::to_string(refusing);
  const std::string second = "http://127.0.0.1:" + std::to_string(server.port());
  // The three refused attempts on the first port count as one failure of that candidate. Its
  // failure is recorded before the failover and the switch, and the success of the second
  // candidate comes last.
  EXPECT_THAT(harness.records, ElementsAre("failure " + first, "request " + first + " failed",
                                           "failover " + first + " -> " + second + " http", "switch http candidate_failed",
                                           "success " + second, "request " + second + " ok"));
  EXPECT_THAT(harness.pauses, ElementsAre(300ms, 600ms));  // three attempts on the refusing one
  ASSERT_EQ(harness.warmed.size(), 1u);  // only the first candidate
  EXPECT_EQ(harness.warmed[0].port, refusing);
}

TEST_F(HostAPIPipeline, AStatusErrorEndsTheOperationOnItsCandidate) {
  // The second server would answer properly, so reaching it would hide the 404. A status is an
  // answer from the host, not a reason to try another address, and the second server therefore
  // sees no connection.
  ScriptedServer first, second;
  first.setDefault({.status = 404, .body = R"({"error":"not_found"})"});
  second.setDefault({.status = 200, .body = kHostInfo});
  EXPECT_THROW(harness.run(client().lockSimulator(hostWith({first.port(), second.port()}), "A")), HostHTTPStatusError);
  EXPECT_EQ(second.connections(), 0);
}

TEST_F(HostAPIPipeline, AnIdStaysOneSegmentAndARefusedPathSendsNothing) {
  ScriptedServer server;
  server.setDefault({.status = 200, .body = R"({"token":"L","expiresInMs":1000})"});
  const auto host = hostWith({server.port()});
  std::exception_ptr failure;
  try {
    // Put into the path as it is, this id would add a segment and start a query, and the request
    // would address something other than the lock. It is refused with badURL before a connection
    // is opened or an endpoint is warmed.
    harness.run(client().lockSimulator(host, "X/shutdown?"));
  } catch (...) {
    failure = std::current_exception();
  }
  EXPECT_EQ(urlCodeOf(failure), URLErrorCode::badURL);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(harness.warmed.empty());

  // A space can be encoded, so this id is accepted and stays one segment as A%20B.
  harness.run(client().lockSimulator(host, "A B"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("POST /v1/simulators/A%20B/lock HTTP/1.1\r\n"));
}

TEST_F(HostAPIPipeline, AWriteLostAfterItWasSentIsNotSentToTheNextCandidate) {
  ScriptedServer dropping, healthy;
  // The server reads the request and then drops the connection, so the client cannot tell whether
  // the command ran.
  dropping.setDefault({.behaviour = ScriptedReply::Behaviour::dropAfterRequest});
  healthy.setDefault({.status = 200, .body = R"({"ts":1,"ok":true})"});
  const auto host = hostWith({dropping.port(), healthy.port()});
  CommandEnvelope envelope{.ts = 1, .udid = "A"};
  std::exception_ptr failure;
  try {
    harness.run(client().sendCommand(host, "A", envelope));
  } catch (...) {
    failure = std::current_exception();
  }
  EXPECT_EQ(urlCodeOf(failure), URLErrorCode::networkConnectionLost);
  // One request in total: the write is repeated neither on the same server nor on the next one.
  EXPECT_EQ(dropping.requests().size(), 1u);
  EXPECT_EQ(healthy.connections(), 0) << "the host may already have run the command";

  // A read is safe to repeat elsewhere.
  dropping.setDefault({.behaviour = ScriptedReply::Behaviour::dropAfterRequest});
  // The healthy server now needs a body that fetchHostInfo can decode. The other server still
  // drops what it gets, so H1 can come from this one alone.
  healthy.setDefault({.status = 200, .body = kHostInfo});
  EXPECT_EQ(harness.run(client().fetchHostInfo(host)).hostId, "H1");
}

TEST_F(HostAPIPipeline, NoCredentialsMeansNoTrafficAndNothingEncoded) {
  ScriptedServer server;
  // An empty store, so the lookup for H1 finds nothing and the operation ends before it opens a
  // connection.
  auto api = harness.client(testing::memoryCredentials({}));
  EXPECT_THROW(harness.run(api.fetchHostInfo(hostWith({server.port()}))), HostCredentialsError);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HostAPIPipeline, EveryCandidateTimingOutListsEachAttempt) {
  ScriptedServer first, second;
  first.setDefault({.behaviour = ScriptedReply::Behaviour::hang});
  second.setDefault({.behaviour = ScriptedReply::Behaviour::hang});
  // Both servers accept the request and never answer, so it takes the client's own timeout to end
  // an attempt. The client is given 200 ms here to keep that wait short.
  auto api = harness.client(testing::memoryCredentials({{"H1", {.deviceToken = kToken}}}), 200ms);
  // A write whose request was sent and then timed out stops at its candidate.
  std::exception_ptr failure;
  try {
    harness.run(api.unlockSimulator(hostWith({first.port(), second.port()}), "A"));
  } catch (...) {
    failure = std::current_exception();
  }
  // The write fails with the timeout itself and the second server is left alone, because the first
  // may have carried out the unlock.
  EXPECT_EQ(urlCodeOf(failure), URLErrorCode::timedOut);
  EXPECT_EQ(second.connections(), 0);
  // A read moves on, and lists every candidate it tried.
  try {
    harness.run(api.fetchSimulators(hostWith({first.port(), second.port()})));
    FAIL() << "expected every attempt to fail";
  } catch (const HostEndpointAttemptError& error) {
    // One entry per candidate in the combined error, each marked as timed out. Here the second
    // server was tried too.
    ASSERT_EQ(error.failures().size(), 2u);
    EXPECT_TRUE(error.failures()[0].timedOut);
    EXPECT_TRUE(error.failures()[1].timedOut);
    EXPECT_EQ(error.phase(), "http");
  }
}

TEST_F(HostAPIPipeline, AnEmptyAnswerCompletesOnlyTheOperationsThatDecodeNothing) {
  ScriptedServer server;
  server.setDefault({.status = 204});
  const auto host = hostWith({server.port()});
  // These three calls need no data from the answer, so an empty 204 completes them. lockSimulator
  // has to read a token and an expiry from the body and fails with a decoding error instead.
  harness.run(client().unlockSimulator(host, "A"));
  harness.run(client().deleteSession(host, "S"));
  harness.run(client().shutdownSimulator(host, "A"));
  EXPECT_THROW(harness.run(client().lockSimulator(host, "A")), json::DecodingError);
  // The candidate answered: it counts as a success whatever the body held.
  EXPECT_EQ(harness.records.back(), "request http://127.0.0.1:" + std::to_string(server.port()) + " ok");
  // The requests are listed in the order of the calls: 0 is the unlock, 1 the deleted session. The
  // unlock has no body and so sends no Content-Type either.
  const auto requests = server.requests();
  EXPECT_TRUE(requests[1].starts_with("DELETE /v1/sessions/S HTTP/1.1\r\n"));
  EXPECT_EQ(requests[0].find("Content-Type"), std::string::npos);
}

TEST_F(HostAPIPipeline, BodiesAreSortedJSONAndLeaveOutAbsentKeys) {
  ScriptedServer server;
  server.setDefault({.status = 200, .body = R"({"sessionId":"S","udid":"A","mode":"webrtc","signalingUrl":"/v1/sessions/S/signal"})"});
  // The fields are set in the order mode, quality, fps, while the body has fps first, so the
  // sorting shows. Fields left unset here must not appear as null.
  const SessionCreateRequest request{.mode = "webrtc", .quality = "high", .fps = 60};
  EXPECT_EQ(harness.run(client().createSession(hostWith({server.port()}), "A", request)).signalingUrl, "/v1/sessions/S/signal");
  ASSERT_EQ(server.requests().size(), 1u);
  // The match includes the blank line that ends the headers, so the body has to be exactly this
  // text.
  EXPECT_TRUE(server.requests()[0].ends_with("\r\n\r\n{\"fps\":60,\"mode\":\"webrtc\",\"quality\":\"high\"}"))
      << server.requests()[0];
}

TEST(HostAPIPairing, TheAnswersFingerprintMustBeTheCertificatePresented) {
  const auto identity = TestPKI::shared().selfSigned("mac.local");
  const auto other = TestPKI::shared().selfSigned("other");
  ScriptedServer server(identity);
  APIHarness harness;
  // Pairing happens before the device has a token, so the client gets an empty credential store
  // and pair must still work.
  auto api = harness.client(testing::memoryCredentials({}));
  const HostEndpoint endpoint{"127.0.0.1", server.port(), HostEndpoint::Scheme::https};
  const PairRequest request{.pairingCode = "123456", .deviceName = "Phone"};

  // Without a pin the handshake accepts the self-signed certificate, so the request is sent and
  // answered. The fingerprint in the answer belongs to another certificate than the one presented,
  // and the call fails although the answer contains a token.
  server.setDefault({.status = 200, .body = R"({"deviceToken":"T","serverCertificateFingerprint":")" + other.fingerprint + R"("})"});
  std::exception_ptr failure;
  try {
    harness.run(api.pair(endpoint, request, std::nullopt));
  } catch (...) {
    failure = std::current_exception();
  }
  EXPECT_EQ(urlCodeOf(failure), URLErrorCode::serverCertificateUntrusted);

  // Now the answer names the certificate the server presents, and the same request returns the
  // token.
  server.setDefault({.status = 200, .body = R"({"deviceToken":"T","serverCertificateFingerprint":")" + identity.fingerprint + R"("})"});
  EXPECT_EQ(harness.run(api.pair(endpoint, request, std::nullopt)).deviceToken, "T");
  ASSERT_FALSE(server.requests().empty());
  // Checks the request that succeeded: pairing sends no Authorization header.
  EXPECT_EQ(server.requests().back().find("Authorization"), std::string::npos);
}

TEST(HostAPIPreview, AnswersFromTheFixturesWithoutTraffic) {
  APIHarness harness;
  auto preview = HostAPIClient::preview();
  // Has an id but no address or endpoints, and no server is started in this test. The answers
  // cannot depend on the host, which is why the id that comes back is preview-host-a and not
  // nowhere.
  const HostRef host{.id = "nowhere"};
  EXPECT_EQ(harness.run(preview.fetchHostInfo(host)).hostId, "preview-host-a");
  EXPECT_EQ(harness.run(preview.fetchSimulators(host)).size(), 3u);
  EXPECT_EQ(harness.run(preview.lockSimulator(host, "A")).expiresInMs, 60000);
  EXPECT_TRUE(harness.run(preview.sendCommand(host, "A", CommandEnvelope{})).ok);
  EXPECT_EQ(harness.run(preview.fetchThumbnail(host, "/x")), (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
}

}  // namespace
}  // namespace tessaran
