// backoff.h: the reconnect delay of a socket receiver: base x 2^attempts,
// capped, then a random jitter (an added duration or a stretching ratio).
// Each nextDelay() counts one attempt; the owner sets `attempts` back to 0
// when its connection proves alive.
//
// The jitter is drawn without modulo bias from 2^53 + 1 equally likely
// points of its closed range, from the system's random source (injectable:
// `random` gives uniform 64-bit values). A plain value owned by one receiver.
//
//   Backoff backoff = Backoff::control();
//   co_await sleep(backoff.nextDelay());   // 0.5...0.75 s, then 1...1.25 s, ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tessaran {

struct Backoff {
  struct Jitter {
    enum class Kind { absolute, ratio };
    Kind kind = Kind::absolute;
    double lower = 0;  // seconds for absolute, a ratio otherwise
    double upper = 0;

    static Jitter absolute(std::chrono::nanoseconds lower, std::chrono::nanoseconds upper);
    static Jitter ratio(double lower, double upper);
  };
  using RandomSource = std::function<std::uint64_t()>;

  std::int64_t attempts = 0;
  double baseSeconds = 0.5;
  double maxSeconds = 8.0;
  Jitter jitter;
  RandomSource random;  // empty: the system's random source

  // 0.5 s to 8 s plus 0...0.25 s: the control and signaling receivers.
  static Backoff control(RandomSource random = {});
  // 0.2 s to 5 s, times 1.0...1.2: the video receiver.
  static Backoff video(RandomSource random = {});

  std::chrono::nanoseconds nextDelay();
};

// A uniform 64-bit value from the system's random source.
std::uint64_t systemRandom64();

}  // namespace tessaran
