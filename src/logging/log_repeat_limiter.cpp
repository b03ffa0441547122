#include "logging/log_repeat_limiter.h"

#include <utility>

namespace tessaran {

namespace {
// One line a second, no burst: a flood writes its first line and then one a second.
const RateLimit kOncePerSecond(1, 1);
}  // namespace

std::optional<std::uint64_t> LogRepeatLimiter::admit(double nowSeconds) {
  if (!LogManager::RateLimiter::take(bucket_, kOncePerSecond, nowSeconds)) {
    ++held_;
    return std::nullopt;
  }
  return std::exchange(held_, 0);
}

std::optional<std::uint64_t> LogRepeatLimiter::flush() {
  if (held_ == 0) return std::nullopt;
  return std::exchange(held_, 0);
}

std::optional<std::uint64_t> LogRepeatLimiter::flushIfDue(double nowSeconds) {
  if (held_ == 0) return std::nullopt;
  // Tried on a copy: a line that is not due yet is no line held back.
  auto bucket = bucket_;
  if (!LogManager::RateLimiter::take(bucket, kOncePerSecond, nowSeconds)) return std::nullopt;
  bucket_ = bucket;
  return std::exchange(held_, 0);
}

std::string LogRepeatLimiter::heldText(std::uint64_t held) {
  return std::to_string(held) + " more held back since the last line";
}

std::string LogRepeatLimiter::heldSuffix(std::uint64_t held) {
  if (held == 0) return {};
  return " (" + heldText(held) + ")";
}

}  // namespace tessaran
