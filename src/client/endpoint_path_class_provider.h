// endpoint_path_class_provider.h: the client's current network path class
// and when it last changed.
//
// The provider owns a NetworkPathMonitor (when it monitors); each delivered
// path is classified on the monitor's thread (wired before Wi-Fi before
// cellular; an unusable path or another interface is `unknown`) and handed
// to the provider's strand in delivery order. A change of class stamps
// `lastTransitionAt` and counts one path transition in the connection
// telemetry; the same class again changes nothing. The monitor refers to the
// provider weakly: updates for a provider that is gone are dropped, and the
// provider cancels its monitor when it goes.
//
// The endpoint selection asks two questions: which class applies to a list
// of candidates (`tailnet` when every one is a tailnet candidate, else the
// system path's class), and whether the path changed within a window.
//
// Actor: every operation runs on the provider's strand; call it from any executor.
//
//   auto provider = EndpointPathClassProvider::create(executor, LinuxNetworkPathMonitor::create(), telemetry);
//   auto pathClass = co_await provider->pathClass(candidates);
//   bool recent = co_await provider->pathChangedRecently(10s);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/context_shutdown_hook.h"
#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "base/json/json_fwd.h"
#include "client/endpoint_path_class.h"
#include "client/network_path_monitor.h"

namespace tessaran {

class ConnectionTelemetryStore;

class EndpointPathClassProvider : public std::enable_shared_from_this<EndpointPathClassProvider> {
 public:
  // A path's class; never `tailnet`.
  static EndpointPathClass classify(const NetworkPath& path);

  // Without a monitor the provider changes only through update(). Transitions
  // are counted in `telemetry` when one is given.
  static std::shared_ptr<EndpointPathClassProvider> create(
      asio::any_io_executor executor, std::unique_ptr<NetworkPathMonitor> monitor,
      std::shared_ptr<ConnectionTelemetryStore> telemetry,
      EndpointPathClass latestPathClass = EndpointPathClass::unknown, WallNow now = std::chrono::system_clock::now);
  ~EndpointPathClassProvider();

  asio::awaitable<void> update(EndpointPathClass pathClass);
  asio::awaitable<EndpointPathClass> pathClass(std::vector<HostEndpointCandidate> candidates);
  // True when the last change lies at most `window` back; false when there
  // was none or it is dated ahead of the clock.
  asio::awaitable<bool> pathChangedRecently(std::chrono::nanoseconds window);
  asio::awaitable<EndpointPathClass> latestPathClass();
  asio::awaitable<std::optional<Date>> lastTransitionAt();

 private:
  EndpointPathClassProvider(asio::any_io_executor executor, std::unique_ptr<NetworkPathMonitor> monitor,
                            std::shared_ptr<ConnectionTelemetryStore> telemetry, EndpointPathClass latestPathClass,
                            WallNow now);
  void startMonitoring();
  void apply(EndpointPathClass pathClass);  // strand_ only

  Strand strand_;
  std::unique_ptr<NetworkPathMonitor> monitor_;
  std::shared_ptr<ConnectionTelemetryStore> telemetry_;
  WallNow now_;
  EndpointPathClass latestPathClass_;      // strand_ only
  std::optional<Date> lastTransitionAt_;   // strand_ only
  // Cancels the monitor as the context ends; taken back when the provider goes first.
  ContextShutdownHook contextEnd_;
};

}  // namespace tessaran
