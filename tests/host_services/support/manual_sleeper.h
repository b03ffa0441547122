// manual_sleeper.h: a SleepFunction on a ManualClock, safe to use from the
// server's strands while a test thread moves the clock. A sleep ends when
// the clock has been advanced past its end (through this sleeper) or when its
// race is decided otherwise (cancellation); real time never ends one, so a
// server deadline cannot fire because the machine is slow.
//
//   ManualSleeper sleeper{clock};
//   settings.requestRead.sleep = sleeper.function();
//   sleeper.advance(11s);   // the head deadline passes
#pragma once

#include <chrono>
#include <memory>

#include "platform/async/deadline.h"
#include "platform/clock/clock.h"

namespace tessaran::testing {

class ManualSleeper {
 public:
  explicit ManualSleeper(ManualClock clock);
  SleepFunction function() const;
  // Moves the clock and wakes every sleep that is due.
  void advance(std::chrono::nanoseconds by);
  // How many sleeps have begun so far.
  std::size_t sleepsStarted() const;
  // How many sleeps are waiting now.
  std::size_t sleeping() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaran::testing
