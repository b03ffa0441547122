// paced_capture_loop.h: the loop of the screenshot-based capture sessions.
//
// After a first frame captured by start(), the loop sleeps the owner's frame
// interval (read afresh each round, counted from the end of the previous
// capture so a slow capture lowers the rate instead of piling up), captures
// one frame and ignores a failure. It holds its owner weakly: a session that
// is dropped without stop() ends its loop instead of capturing forever. A
// stop ends the sleep at once; a capture already running still completes,
// and ended() waits for that, so a session's stop can return only once its
// last capture (a child process, a temporary file) is over.
//
//   struct Session { std::chrono::nanoseconds frameInterval(); asio::awaitable<void> captureOneFrame(); };
//   loop_ = PacedCaptureLoop::start(strand, weak_from_this());   // on the strand
//   loop_->cancel();                                            // from anywhere
//   co_await loop_->ended();                                    // on the strand
#pragma once

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "base/async/strand_actor.h"
#include "base/async/task_scope.h"

namespace tessaran {

class PacedCaptureLoop : public std::enable_shared_from_this<PacedCaptureLoop> {
 public:
  // On the strand.
  template <class Owner>
  static std::shared_ptr<PacedCaptureLoop> start(const Strand& strand, std::weak_ptr<Owner> owner) {
    auto loop = std::shared_ptr<PacedCaptureLoop>(new PacedCaptureLoop(strand));
    loop->scope_.spawn(run(std::move(owner), strand));
    return loop;
  }

  // Ends the loop: no capture starts after this on the strand; from
  // elsewhere (an owner's destructor: its loop finds it gone anyway) once
  // the strand has taken it.
  void cancel() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->scope_.cancel(); });
  }

  // Completes once the loop has ended (after cancel(), once a capture in
  // flight has completed). On the strand.
  asio::awaitable<void> ended() { co_await scope_.join(); }

 private:
  explicit PacedCaptureLoop(const Strand& strand) : strand_(strand), scope_(strand) {}

  template <class Owner>
  static asio::awaitable<void> run(std::weak_ptr<Owner> weak, Strand strand) {
    // A capture that has begun runs to its end; only the sleep is cut short.
    co_await onlyWaitsCancellable();
    asio::steady_timer timer(strand);
    for (;;) {
      std::chrono::nanoseconds interval{0};
      {
        auto owner = weak.lock();
        if (!owner) co_return;
        interval = owner->frameInterval();
      }
      timer.expires_after(interval);
      auto sleeping = cancellableWait(timer);
      const bool slept = co_await std::move(sleeping);
      if (!slept) co_return;
      auto owner = weak.lock();
      if (!owner) co_return;
      try {
        co_await owner->captureOneFrame();
      } catch (...) {
        // A failed round is skipped; the next one tries again.
      }
    }
  }

  Strand strand_;
  TaskScope scope_;  // the loop; strand_ only
};

}  // namespace tessaran
