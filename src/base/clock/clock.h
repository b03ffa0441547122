// clock.h: the clocks that behaviour depending on time reads, so that tests
// can run on a clock they move by hand.
//
// ContinuousClock counts time that keeps going while the machine sleeps
// (CLOCK_BOOTTIME); UptimeClock stops while it sleeps (CLOCK_MONOTONIC).
// Components take a `ContinuousNow` (any callable returning the instant) and
// default to ContinuousClock::now.
//
//   ManualClock clock;                       // in tests
//   HostControlLockManager locks(clock.source(), 30s);
//   clock.advance(31s);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tessaran {

struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

struct UptimeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<UptimeClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using ContinuousNow = std::function<ContinuousClock::time_point()>;
using WallNow = std::function<std::chrono::system_clock::time_point()>;

// A continuous clock that moves only when told to; safe to read from any thread.
class ManualClock {
 public:
  explicit ManualClock(ContinuousClock::time_point start = ContinuousClock::time_point(std::chrono::hours(1)))
      : now_(std::make_shared<std::atomic<std::int64_t>>(start.time_since_epoch().count())) {}

  ContinuousClock::time_point now() const {
    return ContinuousClock::time_point(ContinuousClock::duration(now_->load()));
  }
  void advance(ContinuousClock::duration by) { now_->fetch_add(by.count()); }

  // A source that stays valid after this object is gone.
  ContinuousNow source() const {
    return [state = now_] { return ContinuousClock::time_point(ContinuousClock::duration(state->load())); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

}  // namespace tessaran
