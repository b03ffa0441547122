/*
 * Builds the set of connection services and adapts it to the callbacks that report endpoint
 * outcomes. The quality and telemetry stores each get their own file in the given folder and use
 * the same clock; the path-class provider comes last because it is handed the telemetry store.
 * Attempt outcomes go to the quality store, the others to telemetry.
 */
#include "client/client_connection_services.h"

#include "client/client_store_file.h"
#include "client/connection_telemetry_store.h"
#include "client/endpoint_path_class_provider.h"
#include "client/endpoint_quality_store.h"
#include "client/network_path_monitor.h"

namespace tessaran {

ClientConnectionServices ClientConnectionServices::create(asio::any_io_executor executor,
                                                          const std::filesystem::path& folder,
                                                          std::unique_ptr<NetworkPathMonitor> monitor, WallNow now) {
  ClientConnectionServices services;
  services.quality = EndpointQualityStore::create(executor, storeFileURL(EndpointQualityStore::kFileName, folder), now);
  services.telemetry =
      ConnectionTelemetryStore::create(executor, storeFileURL(ConnectionTelemetryStore::kFileName, folder), now);
  services.pathClasses = EndpointPathClassProvider::create(executor, std::move(monitor), services.telemetry,
                                                           EndpointPathClass::unknown, now);
  return services;
}

// Concurrent first calls build one set, as the static's initialisation makes the others wait; a
// later call's executor goes unused.
const ClientConnectionServices& ClientConnectionServices::shared(asio::any_io_executor executor) {
  // Never destroyed: the stores' strands must not outlive their io_context
  // during static destruction.
  static const ClientConnectionServices* const services = new ClientConnectionServices(
      create(std::move(executor), clientStoreFolder(), LinuxNetworkPathMonitor::create()));
  return *services;
}

EndpointOutcomeReporting EndpointOutcomeReporting::live(const ClientConnectionServices& services) {
  // The callbacks hold these copies, so they stay usable after `services` is gone.
  auto quality = services.quality;
  auto telemetry = services.telemetry;
  // The lambdas return the store's awaitable instead of being coroutines themselves. A coroutine
  // lambda reads its captures from the closure, which would then have to outlive the await.
  return EndpointOutcomeReporting{
      .failover = [telemetry] { return telemetry->recordFailover(); },
      .endpointSwitch =
          [telemetry](std::string, std::string phase, std::string, std::string, std::string reason) {
            return telemetry->recordEndpointSwitch(std::move(phase), std::move(reason));
          },
      .attemptSuccess =
          [quality](std::string hostID, EndpointPathClass pathClass, HostEndpointCandidate candidate, double latencyMs) {
            // The store takes the candidate first and the host id second, unlike the callback.
            return quality->recordAttemptSuccess(std::move(candidate), std::move(hostID), pathClass, latencyMs);
          },
      .attemptFailure =
          [quality](std::string hostID, EndpointPathClass pathClass, HostEndpointCandidate candidate, bool timedOut,
                    std::optional<double> latencyMs) {
            return quality->recordAttemptFailure(std::move(candidate), std::move(hostID), pathClass, timedOut,
                                                 latencyMs);
          },
      .request = [telemetry](bool succeeded, double ttfbMs) { return telemetry->recordRequest(succeeded, ttfbMs); },
  };
}

}  // namespace tessaran
