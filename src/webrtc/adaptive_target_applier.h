// adaptive_target_applier.h: applying a viewer's adaptive targets to the
// sender and the capture through four sinks.
//
// A target equal to the last applied one is skipped; a changed target always
// sets the sender limits and calls the capture-side sinks only for the parts
// that changed. The counters saturate at the 64-bit maximum.
//
// Actor: state changes run on the applier's strand; the sinks are awaited on
// the caller's executor one after another, so a repeat that arrives while a
// target's sinks still run is already skipped.
//
//   auto applier = AdaptiveTargetApplier::create(executor, sinks);
//   bool applied = co_await applier->apply(target);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/strand_actor.h"
#include "webrtc/signaling_v2.h"

namespace tessaran {

class AdaptiveTargetApplier : public std::enable_shared_from_this<AdaptiveTargetApplier> {
 public:
  struct Sinks {
    std::function<asio::awaitable<void>(std::int64_t bitrateBps, std::int64_t fps)> setSenderLimits;
    std::function<asio::awaitable<void>(std::int64_t fps)> setCaptureFps;
    std::function<asio::awaitable<void>(std::int64_t maxDimension)> setResolutionCap;
    std::function<asio::awaitable<void>(SignalingV2::LayerPreference)> selectLayer;
  };

  static std::shared_ptr<AdaptiveTargetApplier> create(asio::any_io_executor executor, Sinks sinks);

  // True when applied, false when skipped as a repeat. Never fails (a sink's
  // own failure reaches the caller).
  asio::awaitable<bool> apply(SignalingV2::AdaptiveTarget target);
  asio::awaitable<void> reset();

  asio::awaitable<std::optional<SignalingV2::AdaptiveTarget>> lastApplied();
  asio::awaitable<std::int64_t> applyCount();
  asio::awaitable<std::int64_t> skipCount();

 private:
  AdaptiveTargetApplier(asio::any_io_executor executor, Sinks sinks);

  Strand strand_;
  const Sinks sinks_;
  // strand_ only, below.
  std::optional<SignalingV2::AdaptiveTarget> lastApplied_;
  std::int64_t applyCount_ = 0;
  std::int64_t skipCount_ = 0;
};

}  // namespace tessaran
