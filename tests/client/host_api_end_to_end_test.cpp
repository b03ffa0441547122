// The client library against the real tessaran-host on loopback: pairing
// over pinned TLS, and reading the host through its ranked endpoints with
// the connection services recording every attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client_connection_services.h"
#include "client/connection_telemetry_store.h"
#include "client/domain_error.h"
#include "client/host_api_client.h"
#include "client/host_http_status_error.h"
#include "client/support/api_harness.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::HostProcess;
using testing::ScriptedReply;
using testing::ScriptedServer;
using testing::TempFolder;

TEST(HostAPIEndToEnd, PairsOverThePinAndFailsOverToTheHostsOwnEndpoint) {
  TempFolder temp;
  HostProcess host = HostProcess::start({temp / "home", temp / "data", temp / "secrets"}, {"--name", "E2E Host", "--no-bonjour"});
  asio::io_context context;
  auto run = [&context](auto awaitable) {
    auto future = asio::co_spawn(context, std::move(awaitable), asio::use_future);
    context.restart();
    context.run();
    return future.get();
  };

  // The live pieces on a private folder and pool: the race, the quality
  // store, the telemetry, the warm-up and the system's resolver.
  auto services = ClientConnectionServices::create(context.get_executor(), temp / "client", nullptr);
  auto selectionHooks = EndpointSelectionHooks::live(services);
  HTTPTransport transport{.pool = HTTPSessionPool::create(context.get_executor()), .sleep = steadySleep()};
  HostAPIEnvironment environment{
      .candidates = [selectionHooks](HostRef ref, HostEndpointSelector selector) {
        return attemptCandidates(std::move(ref), std::move(selector), selectionHooks);
      },
      .warmer = EndpointPreconnectWarmer::create(context.get_executor(), EndpointPreconnectWarmer::defaultWarmAction(transport)),
      .hooks = EndpointFailoverHooks::live(services),
      .transport = transport,
  };
  auto credentials = testing::memoryCredentials({});
  auto api = HostAPIClient::live(std::chrono::seconds(10), false, credentials, environment);

  const HostEndpoint endpoint{"127.0.0.1", host.port(), HostEndpoint::Scheme::https};
  const PairRequest request{.pairingCode = host.pairingCode(), .deviceName = "Ana's phone", .model = "iPhone"};
  const std::string wrongPin(64, 'a');
  try {
    run(api.pair(endpoint, request, wrongPin));
    FAIL() << "a certificate other than the pinned one was accepted";
  } catch (const DomainError& error) {
    EXPECT_EQ(error.code(), URLErrorCode::serverCertificateUntrusted);
  }
  // The refused handshake sent nothing, so the code still works.
  const PairResponse paired = run(api.pair(endpoint, request, host.fingerprint()));
  ASSERT_FALSE(paired.deviceToken.empty());
  credentials.save("H1", {.deviceToken = paired.deviceToken, .certificateFingerprint = host.fingerprint()});

  ScriptedServer dropping(testing::TestPKI::shared().selfSigned("localhost"));
  dropping.setDefault({.behaviour = ScriptedReply::Behaviour::dropBeforeRequest});
  const StoredHostEndpoint dead{.host = "127.0.0.1", .port = dropping.port(), .scheme = HostEndpoint::Scheme::https};
  const StoredHostEndpoint own{.host = "127.0.0.1", .port = host.port(), .scheme = HostEndpoint::Scheme::https};
  const HostRef ref{.id = "H1", .displayName = "E2E Host", .host = "127.0.0.1", .port = host.port(),
                    .endpoints = {dead, own}, .lastEndpointKey = "https://127.0.0.1:" + std::to_string(dropping.port())};
  const HostInfoV1 info = run(api.fetchHostInfo(ref));
  EXPECT_EQ(info.name, "E2E Host");
  const auto metrics = run(services.telemetry->snapshot());
  EXPECT_EQ(metrics.failoverCount, 1);
  EXPECT_EQ(metrics.requestSuccessCount, 1);
  EXPECT_EQ(metrics.requestFailureCount, 1);

  // The simulators as the host gives them: a list, or its refusal while it
  // cannot list them.
  try {
    const auto simulators = run(api.fetchSimulators(ref));
    EXPECT_TRUE(simulators.empty());
  } catch (const HostHTTPStatusError& error) {
    EXPECT_EQ(error.statusCode(), 500);
    EXPECT_THAT(error.bodyPreview(), ::testing::HasSubstr("simulators_unavailable"));
  }
  EXPECT_EQ(host.stop(), 0) << host.standardError();
}

}  // namespace
}  // namespace tessaran
