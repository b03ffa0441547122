/*
 * Decides on the strand whether a target is new, then awaits the sinks outside it, so a slow sink
 * does not block the counters or another decision. The decision carries a copy of the target
 * before it, and that copy, not the shared state, tells which sinks to call.
 */
#include "webrtc/adaptive_target_applier.h"

#include <asio/strand.hpp>
#include <limits>

namespace tessaran {
namespace {

void saturatingIncrement(std::int64_t& counter) {
  // Stops at the maximum because overflow of a signed integer is undefined.
  if (counter < std::numeric_limits<std::int64_t>::max()) ++counter;
}

struct Decision {
  bool apply = false;
  std::optional<SignalingV2::AdaptiveTarget> previous;
};

}  // namespace

std::shared_ptr<AdaptiveTargetApplier> AdaptiveTargetApplier::create(asio::any_io_executor executor, Sinks sinks) {
  return std::shared_ptr<AdaptiveTargetApplier>(new AdaptiveTargetApplier(std::move(executor), std::move(sinks)));
}

AdaptiveTargetApplier::AdaptiveTargetApplier(asio::any_io_executor executor, Sinks sinks)
    : strand_(asio::make_strand(std::move(executor))), sinks_(std::move(sinks)) {}

asio::awaitable<bool> AdaptiveTargetApplier::apply(SignalingV2::AdaptiveTarget target) {
  auto self = shared_from_this();
  // Built outside the co_await: g++ 12 mishandles a capturing lambda made inside one.
  auto decide = [self, target] {
    Decision result;
    // Must be read before lastApplied_ is overwritten below, or no part would ever look changed.
    result.previous = self->lastApplied_;
    if (self->lastApplied_ && *self->lastApplied_ == target) {
      saturatingIncrement(self->skipCount_);
      return result;
    }
    self->lastApplied_ = target;
    saturatingIncrement(self->applyCount_);
    result.apply = true;
    return result;
  };
  Decision decision = co_await runOnStrand(strand_, std::move(decide));
  if (!decision.apply) co_return false;
  const auto& previous = decision.previous;
  // Runs for any change, even one of maxDimension alone. From 30 to 60 fps with the rest equal,
  // this sink and setCaptureFps run and the other two do not. The first target has no previous
  // one, so all four run.
  co_await self->sinks_.setSenderLimits(target.bitrateBps, target.fps);
  if (!previous || previous->fps != target.fps) co_await self->sinks_.setCaptureFps(target.fps);
  if (!previous || previous->maxDimension != target.maxDimension) {
    co_await self->sinks_.setResolutionCap(target.maxDimension);
  }
  if (!previous || previous->layerPreference != target.layerPreference) {
    co_await self->sinks_.selectLayer(target.layerPreference);
  }
  co_return true;
}

asio::awaitable<void> AdaptiveTargetApplier::reset() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    // With no last target, the next apply() calls all four sinks even if its target equals the one
    // before the reset.
    self->lastApplied_.reset();
    self->applyCount_ = 0;
    self->skipCount_ = 0;
  });
}

asio::awaitable<std::optional<SignalingV2::AdaptiveTarget>> AdaptiveTargetApplier::lastApplied() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->lastApplied_; });
}
asio::awaitable<std::int64_t> AdaptiveTargetApplier::applyCount() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->applyCount_; });
}
asio::awaitable<std::int64_t> AdaptiveTargetApplier::skipCount() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->skipCount_; });
}

}  // namespace tessaran
