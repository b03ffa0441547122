// paced_log_line.h: one error line that a peer can make the server write as
// fast as it connects (a TLS handshake it leaves half done, the connection
// cap), written at most once a second (LogRepeatLimiter). A line that comes
// sooner is held back and counted, by kind, into the next one written; when
// none comes, the last one held back is written once its turn has come,
// counting the others, so nothing goes untold however a flood ends.
//
// Thread-safe: every connection and accept loop writes through it. The turn
// of a held-back line is awaited on a strand of `executor` with the line's
// own reference, so the server may go first; `sleep` and `clock` time it.
// flush() at the server's stop writes what is held back at once (a notice
// when its turn has not come) and ends that wait, so that nothing of the
// server runs on after its stop.
//
//   auto cap = PacedLogLine::create({.log = Log("http"), .kinds = {{"wait", "waits"}, ...},
//                                    .clock = clock, .sleep = sleep, .executor = executor});
//   cap->write(1, "connection limit reached: new connections wait while 256 are open");
//   // at most once a second: "... (40 more held back since the last line: 12 waits, 28 ...)"
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/deadline.h"
#include "base/clock/clock.h"
#include "logging/log.h"
#include "logging/log_repeat_limiter.h"

namespace tessaran {

class PacedLogLine : public std::enable_shared_from_this<PacedLogLine> {
 public:
  // How a count of one kind of line reads after its number: "1 wait for
  // room", "12 waits for room".
  struct Kind {
    std::string one;
    std::string many;
  };
  struct Settings {
    Log log;
    // With one kind or none, a count reads as the number held back alone.
    std::vector<Kind> kinds;
    ContinuousNow clock = ContinuousClock::now;
    SleepFunction sleep;  // empty: steadySleep()
    asio::any_io_executor executor;
  };

  static std::shared_ptr<PacedLogLine> create(Settings settings);

  // `text` at level error now, followed in parentheses by `note` and the
  // count of the lines held back since the last one written; or held back.
  void write(std::size_t kind, std::string text, std::string note = {});
  // The last line held back, now: at level error when its turn has come,
  // else as a notice (the error lines keep their pace); the wait for its
  // turn ends.
  void flush();

 private:
  explicit PacedLogLine(Settings settings);

  struct Held {
    std::size_t kind;
    std::string text;
    std::string note;
  };
  // `text` with its note and the counts of `held` (by kind) in parentheses.
  std::string composed(const std::string& text, const std::string& note, std::uint64_t total,
                       const std::vector<std::uint64_t>& held) const;
  double now() const;
  // The last line held back, once its turn has come (or now, `atOnce`);
  // false once none is held back. lock_ held.
  bool writeHeld(bool atOnce);
  static asio::awaitable<void> awaitTurn(std::shared_ptr<PacedLogLine> self);

  const Settings settings_;
  const asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal turnEnds_;  // strand_ only
  std::mutex lock_;
  LogRepeatLimiter limiter_;         // lock_
  std::vector<std::uint64_t> held_;  // by kind, since the last line written; lock_
  std::optional<Held> last_;         // the last held back; lock_
  bool turnAwaited_ = false;         // lock_
};

}  // namespace tessaran
