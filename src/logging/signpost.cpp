/*
 * Emits trace intervals and single events through signposters that a shared cache creates once per
 * key pair. Beginning an interval yields a state holding its identifier; ending it passes that
 * state back, so both ends carry the same identifier and a second end can be told from the first.
 */
#include "logging/signpost.h"

namespace tessaran {
namespace {

constexpr std::string_view kMessageFormat = "%{public}s";
constexpr std::string_view kAlreadyEnded = "[Error] Interval already ended";

}  // namespace

SignpostCache& SignpostCache::shared() {
  static SignpostCache cache;
  return cache;
}

std::shared_ptr<signposts::Signposter> SignpostCache::signposter(std::string_view subsystem,
                                                                 std::string_view category) {
  // Held across the factory call as well, so two threads cannot both create a signposter for one
  // pair; a factory must therefore not call back into this cache.
  std::lock_guard lock(mutex_);
  Key key{std::string(subsystem), std::string(category)};
  auto found = cache_.find(key);
  if (found != cache_.end()) return found->second;
  std::shared_ptr<signposts::Signposter> made = factory_ ? factory_(key.subsystem, key.category)
                                                         : signposts::makeProbeSignposter(key.subsystem, key.category);
  cache_.emplace(std::move(key), made);
  return made;
}

void SignpostCache::setFactory(Factory factory) {
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
  // Without this, pairs already looked up would keep their old signposter. Callers still holding
  // one keep it alive through their shared_ptr.
  cache_.clear();
}

SignpostIntervalState beginSignpostInterval(signposts::Signposter& signposter, std::string_view name,
                                            std::optional<std::string_view> message) {
  // Made even while disabled, because the returned state needs an identifier either way.
  const signposts::SignpostID id = signposter.makeSignpostID();
  if (signposter.isEnabled()) {
    signposter.beginInterval(name, id, message ? kMessageFormat : std::string_view(), message);
  }
  return SignpostIntervalState(id);
}

void endSignpostInterval(signposts::Signposter& signposter, std::string_view name, SignpostIntervalState& state,
                         std::optional<std::string_view> errorText) {
  // Returns before consume(), so an end made while disabled leaves the state open.
  if (!signposter.isEnabled()) return;
  // The first end flips the state to closed; a later one lands here, and its errorText is dropped.
  if (!state.consume()) {
    signposter.endInterval(name, state.signpostID(), kAlreadyEnded, std::nullopt);
  } else {
    signposter.endInterval(name, state.signpostID(), errorText ? kMessageFormat : std::string_view(), errorText);
  }
}

void endSignpostInterval(std::string_view subsystem, std::string_view category, std::string_view name,
                         SignpostIntervalState& state) {
  endSignpostInterval(*SignpostCache::shared().signposter(subsystem, category), name, state);
}

void signpostEvent(std::string_view subsystem, std::string_view category, std::string_view name,
                   std::optional<std::string_view> message) {
  auto signposter = SignpostCache::shared().signposter(subsystem, category);
  const signposts::SignpostID id = signposter->makeSignpostID();
  if (signposter->isEnabled()) signposter->emitEvent(name, id, message ? kMessageFormat : std::string_view(), message);
}

}  // namespace tessaran
