/*
 * Computes reconnect delays that double with each attempt up to a cap and then gain a random
 * jitter. nextDelay() counts the attempt and draws one step, which is mapped onto the jitter
 * range; the work is done in seconds as double and converted to nanoseconds at the end.
 */
#include "client/backoff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/crypto/crypto.h"

namespace tessaran {
namespace {

// A double holds every integer up to 2^53 exactly, so no step is rounded.
constexpr std::uint64_t kSteps = std::uint64_t{1} << 53;

double seconds(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

// An integer in 0...2^53, each equally likely: 64-bit values beyond the last
// whole multiple of 2^53 + 1 are drawn again.
std::uint64_t drawStep(const Backoff::RandomSource& random) {
  constexpr std::uint64_t kCount = kSteps + 1;
  // This is 2047 x (2^53 + 1), so about one draw in 2048 is repeated.
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % kCount;
  for (;;) {
    const std::uint64_t value = random ? random() : systemRandom64();
    if (value < kLimit) return value % kCount;
  }
}

}  // namespace

std::uint64_t systemRandom64() {
  std::uint64_t value = 0;
  if (auto bytes = crypto::randomBytes(sizeof value)) std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

Backoff::Jitter Backoff::Jitter::absolute(std::chrono::nanoseconds lower, std::chrono::nanoseconds upper) {
  return Jitter{.kind = Kind::absolute, .lower = seconds(lower), .upper = seconds(upper)};
}

Backoff::Jitter Backoff::Jitter::ratio(double lower, double upper) {
  return Jitter{.kind = Kind::ratio, .lower = lower, .upper = upper};
}

Backoff Backoff::control(RandomSource random) {
  return Backoff{.baseSeconds = 0.5,
                 .maxSeconds = 8.0,
                 .jitter = Jitter::absolute(std::chrono::nanoseconds(0), std::chrono::milliseconds(250)),
                 .random = std::move(random)};
}

Backoff Backoff::video(RandomSource random) {
  return Backoff{.baseSeconds = 0.2, .maxSeconds = 5.0, .jitter = Jitter::ratio(0.0, 0.2), .random = std::move(random)};
}

std::chrono::nanoseconds Backoff::nextDelay() {
  // With base 0.5 and cap 8, attempts 0, 3 and 5 give 0.5, 4 and 8 s. For huge counts pow() yields
  // infinity and the cap still holds.
  const double raw = std::min(maxSeconds, baseSeconds * std::pow(2.0, static_cast<double>(attempts)));
  if (attempts < std::numeric_limits<std::int64_t>::max()) ++attempts;
  const std::uint64_t step = drawStep(random);
  // The top step returns upper itself, free of rounding. For ratio 0...0.2, step 2^52 draws 0.1,
  // which turns 0.2 s into 0.22 s.
  const double drawn = step == kSteps ? jitter.upper
                                      : jitter.lower + (jitter.upper - jitter.lower) * static_cast<double>(step) /
                                                           static_cast<double>(kSteps);
  const double delay = jitter.kind == Jitter::Kind::absolute ? raw + drawn : raw + raw * drawn;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(0.0, delay)));
}

}  // namespace tessaran
