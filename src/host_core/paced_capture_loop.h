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

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>

#include "base/async/strand_actor.h"

namespace tessaran {

class PacedCaptureLoop : public std::enable_shared_from_this<PacedCaptureLoop> {
 public:
  template <class Owner>
  static std::shared_ptr<PacedCaptureLoop> start(const Strand& strand, std::weak_ptr<Owner> owner) {
    auto loop = std::shared_ptr<PacedCaptureLoop>(new PacedCaptureLoop(strand));
    asio::co_spawn(strand, run(loop, std::move(owner)), asio::detached);
    return loop;
  }

  // Ends the loop: no capture starts after this. Safe from any thread.
  void cancel() {
    cancelled_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  bool cancelled() const { return cancelled_; }

  // Completes once the loop has ended (after cancel(), once a capture in
  // flight has completed). On the strand.
  asio::awaitable<void> ended() {
    if (ended_) co_return;
    asio::error_code ignored;
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await endedSignal_.async_wait(token);
  }

 private:
  explicit PacedCaptureLoop(const Strand& strand)
      : strand_(strand), timer_(strand), endedSignal_(strand, asio::steady_timer::time_point::max()) {}

  template <class Owner>
  static asio::awaitable<void> run(std::shared_ptr<PacedCaptureLoop> loop, std::weak_ptr<Owner> weak) {
    co_await capture(loop, std::move(weak));
    loop->ended_ = true;
    loop->endedSignal_.cancel();
  }

  template <class Owner>
  static asio::awaitable<void> capture(std::shared_ptr<PacedCaptureLoop> loop, std::weak_ptr<Owner> weak) {
    for (;;) {
      std::chrono::nanoseconds interval{0};
      {
        auto owner = weak.lock();
        if (!owner || loop->cancelled_) co_return;
        interval = owner->frameInterval();
      }
      loop->timer_.expires_after(interval);
      asio::error_code ignored;
      auto token = asio::redirect_error(asio::use_awaitable, ignored);
      co_await loop->timer_.async_wait(token);
      auto owner = weak.lock();
      if (!owner || loop->cancelled_) co_return;
      try {
        co_await owner->captureOneFrame();
      } catch (...) {
        // A failed round is skipped; the next one tries again.
      }
    }
  }

  Strand strand_;
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
  bool ended_ = false;               // strand_ only
  asio::steady_timer endedSignal_;   // strand_ only; woken (cancelled) when the loop ends
};

}  // namespace tessaran
