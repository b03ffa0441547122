// client_connection_services.h: the client's three shared connection
// services (endpoint quality store, connection telemetry, path classes) and
// the entry points through which the client API reports attempt outcomes.
//
// One set serves the whole process: ClientConnectionServices::shared() is
// built on first use, in the client store folder, with the Linux path
// monitor, and lives until the process ends (it is never destroyed, so no
// strand outlives its io_context at exit). Tests build their own set with
// create() in a temporary folder.
//
// EndpointOutcomeReporting forwards each outcome to the store that counts it:
// attempt successes and failures to the quality store (which also feeds
// later rankings), requests, failovers and endpoint switches to the
// telemetry. None of them fails or returns anything.
//
//   const auto& services = ClientConnectionServices::shared(executor);
//   auto report = EndpointOutcomeReporting::live(services);
//   co_await report.attemptSuccess(selection.hostID, selection.pathClass, candidate, 42.0);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "client/endpoint_path_class.h"
#include "client/host_endpoint_selector.h"
#include "client/network_path_monitor.h"

namespace tessaran {

class ConnectionTelemetryStore;
class EndpointPathClassProvider;
class EndpointQualityStore;

struct ClientConnectionServices {
  std::shared_ptr<EndpointQualityStore> quality;
  std::shared_ptr<ConnectionTelemetryStore> telemetry;
  std::shared_ptr<EndpointPathClassProvider> pathClasses;

  // The stores' files in `folder`; the provider follows `monitor` (none: it
  // changes only through update()) and counts its changes in the telemetry.
  static ClientConnectionServices create(asio::any_io_executor executor, const std::filesystem::path& folder,
                                         std::unique_ptr<NetworkPathMonitor> monitor,
                                         WallNow now = std::chrono::system_clock::now);

  // The process's set, built on the first call with that call's executor,
  // whose io_context must run for the rest of the process.
  static const ClientConnectionServices& shared(asio::any_io_executor executor);
};

struct EndpointOutcomeReporting {
  std::function<asio::awaitable<void>()> failover;
  // The host id and the two endpoint keys are not counted.
  std::function<asio::awaitable<void>(std::string hostID, std::string phase, std::string previousKey,
                                      std::string chosenKey, std::string reason)>
      endpointSwitch;
  std::function<asio::awaitable<void>(std::string hostID, EndpointPathClass pathClass,
                                      HostEndpointCandidate candidate, double latencyMs)>
      attemptSuccess;
  std::function<asio::awaitable<void>(std::string hostID, EndpointPathClass pathClass,
                                      HostEndpointCandidate candidate, bool timedOut,
                                      std::optional<double> latencyMs)>
      attemptFailure;
  std::function<asio::awaitable<void>(bool succeeded, double ttfbMs)> request;

  static EndpointOutcomeReporting live(const ClientConnectionServices& services);
};

}  // namespace tessaran
