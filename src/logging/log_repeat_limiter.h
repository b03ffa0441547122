// log_repeat_limiter.h: one line of one source that a peer can make repeat
// as fast as it sends (a refused ICE candidate, say), written at most once a
// second, each written line counting those held back before it.
//
// The configuration's rate limits drop events for the whole process (counted
// per sink, never in a line); this one is the source's own (one per session),
// on the configuration's token bucket (`LogManager::RateLimiter::take`), and
// nothing goes untold: the count of held-back lines goes into the next written
// one, or into flush() when the source ends (or flushIfDue() a second on,
// when the source goes on but the lines stop). Not thread-safe: the source's
// own strand calls it.
//
//   LogRepeatLimiter failures;                    // a member of the session
//   if (auto held = failures.admit(nowSeconds)) log.info(text + LogRepeatLimiter::heldSuffix(*held));
//   if (auto held = failures.flush()) log.info(what + ": " + LogRepeatLimiter::heldText(*held));  // at its end
//   if (auto held = failures.flushIfDue(nowSeconds)) ...  // a second on, when nothing else came
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "logging/log_manager.h"

namespace tessaran {

class LogRepeatLimiter {
 public:
  // Whether the line is written now (the first at once, then at most one a
  // second): the number of lines held back since the last written one, or
  // nothing when this one is held back too. `nowSeconds` on any steady scale.
  std::optional<std::uint64_t> admit(double nowSeconds);
  // The lines held back since the last written one, once; nothing when none.
  std::optional<std::uint64_t> flush();
  // The same once the next line is due, for a line of its own that the
  // caller writes now and that counts as written (the last one held back,
  // say, when none came after it); nothing when none is held back or the
  // next line is not due yet.
  std::optional<std::uint64_t> flushIfDue(double nowSeconds);

  // "N more held back since the last line".
  static std::string heldText(std::uint64_t held);
  // " (" + heldText + ")", or "" for none.
  static std::string heldSuffix(std::uint64_t held);

 private:
  std::optional<LogManager::RateLimiter::Bucket> bucket_;
  std::uint64_t held_ = 0;
};

}  // namespace tessaran
