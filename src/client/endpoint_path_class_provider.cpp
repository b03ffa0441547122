/*
 * Keeps the current path class and the time of its last change, and answers questions about both
 * on one strand. Monitor deliveries are classified where they arrive and then posted; update()
 * reaches the same apply(), so both sources follow one rule for what counts as a change.
 * Monitoring starts only after a shared_ptr owns the provider, and it ends with the provider or
 * with the io_context, whichever goes first.
 */
#include "client/endpoint_path_class_provider.h"

#include <asio/post.hpp>
#include <algorithm>

#include "client/connection_telemetry_store.h"

namespace tessaran {

EndpointPathClass EndpointPathClassProvider::classify(const NetworkPath& path) {
  // Tested first, so that interface flags on an unusable path have no effect.
  if (!path.satisfied) return EndpointPathClass::unknown;
  if (path.usesWiredEthernet) return EndpointPathClass::wired;
  if (path.usesWifi) return EndpointPathClass::wifi;
  if (path.usesCellular) return EndpointPathClass::cellular;
  return EndpointPathClass::unknown;
}

std::shared_ptr<EndpointPathClassProvider> EndpointPathClassProvider::create(
    asio::any_io_executor executor, std::unique_ptr<NetworkPathMonitor> monitor,
    std::shared_ptr<ConnectionTelemetryStore> telemetry, EndpointPathClass latestPathClass, WallNow now) {
  std::shared_ptr<EndpointPathClassProvider> provider(new EndpointPathClassProvider(
      std::move(executor), std::move(monitor), std::move(telemetry), latestPathClass, std::move(now)));
  // Not done in the constructor: weak_from_this() is empty until a shared_ptr owns the object, and
  // every delivery would then be dropped.
  provider->startMonitoring();
  return provider;
}

EndpointPathClassProvider::EndpointPathClassProvider(asio::any_io_executor executor,
                                                     std::unique_ptr<NetworkPathMonitor> monitor,
                                                     std::shared_ptr<ConnectionTelemetryStore> telemetry,
                                                     EndpointPathClass latestPathClass, WallNow now)
    : strand_(asio::make_strand(std::move(executor))),
      monitor_(std::move(monitor)),
      telemetry_(std::move(telemetry)),
      now_(std::move(now)),
      latestPathClass_(latestPathClass) {}

EndpointPathClassProvider::~EndpointPathClassProvider() {
  if (monitor_) monitor_->cancel();
}

void EndpointPathClassProvider::startMonitoring() {
  // A provider without a monitor sets up no shutdown hook either, so the hook below may use
  // monitor_ without a null test.
  if (!monitor_) return;
  // Classified on the monitor's thread, applied on the strand in the order
  // delivered; the monitor never keeps the provider alive.
  monitor_->start([weak = weak_from_this(), strand = strand_](NetworkPath path) {
    const EndpointPathClass pathClass = classify(path);
    // The strand is captured by value, so posting needs no live provider; whether one is left is
    // decided when the work runs.
    asio::post(strand, [weak, pathClass] {
      if (auto self = weak.lock()) self->apply(pathClass);
    });
  });
  // The process's provider outlives the io_context it was made on: the
  // monitor's thread stops with that context, never posting to it once gone.
  // Weak: the work may still be running as the provider goes.
  contextEnd_ = ContextShutdownHook(strand_.get_inner_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->monitor_->cancel();
  });
}

void EndpointPathClassProvider::apply(EndpointPathClass pathClass) {
  const EndpointPathClass old = latestPathClass_;
  latestPathClass_ = pathClass;
  // The starting class given to create() is no transition, and repeating it leaves the time unset.
  // Going from wifi to cellular and back counts as two.
  if (pathClass == old) return;
  // Stamped when the change is applied on the strand, not when the monitor delivered it.
  lastTransitionAt_ = now_();
  // Counted on the telemetry's own strand; the provider does not wait for it.
  if (telemetry_) telemetry_->notePathTransition();
}

asio::awaitable<void> EndpointPathClassProvider::update(EndpointPathClass pathClass) {
  // The captured shared_ptr keeps the provider alive until the work has run, even if the caller
  // lets go of its own.
  return runOnStrand(strand_, [self = shared_from_this(), pathClass] { self->apply(pathClass); });
}

asio::awaitable<EndpointPathClass> EndpointPathClassProvider::pathClass(std::vector<HostEndpointCandidate> candidates) {
  return runOnStrand(strand_, [self = shared_from_this(), candidates = std::move(candidates)] {
    // all_of is true for an empty list, so without the first test no candidates at all would count
    // as tailnet.
    const bool allTailnet = !candidates.empty() && std::all_of(candidates.begin(), candidates.end(),
                                                               [](const auto& candidate) { return candidate.isTailnet; });
    return allTailnet ? EndpointPathClass::tailnet : self->latestPathClass_;
  });
}

asio::awaitable<bool> EndpointPathClassProvider::pathChangedRecently(std::chrono::nanoseconds window) {
  return runOnStrand(strand_, [self = shared_from_this(), window] {
    if (!self->lastTransitionAt_) return false;
    const auto elapsed = self->now_() - *self->lastTransitionAt_;
    if (elapsed < Date::duration::zero()) return false;  // the clock went back
    // The limit itself still counts: with a window of 10 s, a change 10 s ago gives true and one
    // 11 s ago gives false.
    return elapsed <= window;
  });
}

asio::awaitable<EndpointPathClass> EndpointPathClassProvider::latestPathClass() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->latestPathClass_; });
}

asio::awaitable<std::optional<Date>> EndpointPathClassProvider::lastTransitionAt() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->lastTransitionAt_; });
}

}  // namespace tessaran
