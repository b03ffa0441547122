#include "host_core/capture_queue.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// Set when the context's services are destroyed: after its shutdown.
struct ContextGone : asio::execution_context::service {
  using key_type = ContextGone;
  static inline asio::execution_context::id id;
  explicit ContextGone(asio::execution_context& context) : service(context) {}
  ~ContextGone() override {
    if (flag) flag->store(true);
  }
  void shutdown() override {}
  std::shared_ptr<std::atomic<bool>> flag;
};

// What a frame handler holds of the context it delivers to: an object whose
// destructor reaches into the context's services.
struct Delivery {
  explicit Delivery(asio::io_context& context, std::shared_ptr<std::atomic<bool>> gone)
      : timer(context), gone(std::move(gone)) {}
  ~Delivery() { endedWithContextGone->store(gone->load()); }
  asio::steady_timer timer;
  std::shared_ptr<std::atomic<bool>> gone;
  std::shared_ptr<std::atomic<bool>> endedWithContextGone = std::make_shared<std::atomic<bool>>(true);
};

struct Flag {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;
  void raise() {
    std::lock_guard lock(mutex);
    set = true;
    changed.notify_all();
  }
  // Bounded only against a hang.
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [this] { return set; });
  }
};

// True once `queue` refuses new work, which it does from the moment its stop
// begins: a task it refuses is destroyed before post() returns. Bounded only
// against a hang.
bool waitUntilStopping(CaptureQueue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto probe = std::make_shared<int>();
    std::weak_ptr<int> watch = probe;
    queue.post([probe = std::move(probe)] {});
    if (watch.expired()) return true;
    std::this_thread::yield();
  }
  return false;
}

// A queue tied to two contexts (frames to one, samples to another) is ended
// by whichever shuts down first, whatever the order it was tied in.
TEST(CaptureQueue, ATickInProgressAsItsContextEndsFinishesBeforeTheContextGoesAndNoTickFollows) {
  for (const bool endingTiedFirst : {true, false}) {
    SCOPED_TRACE(endingTiedFirst ? "the ending context tied first" : "the ending context tied last");
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto sawStop = std::make_shared<std::atomic<bool>>(false);
    Flag inTick;
    std::shared_ptr<std::atomic<bool>> endedWithContextGone;
    asio::io_context lasting;  // outlives the queue
    CaptureQueue queue("tessaran.test.capture");
    {
      asio::io_context context;
      asio::use_service<ContextGone>(context).flag = gone;
      auto delivery = std::make_shared<Delivery>(context, gone);
      endedWithContextGone = delivery->endedWithContextGone;
      if (!endingTiedFirst) queue.stopWhenContextEnds(asio::make_strand(lasting));
      queue.stopWhenContextEnds(asio::make_strand(context));
      if (endingTiedFirst) queue.stopWhenContextEnds(asio::make_strand(lasting));
      std::weak_ptr<Delivery> weak = delivery;
      queue.setTimer(1ms, [weak, ticks, sawStop, &inTick, &queue] {
        auto held = weak.lock();  // as a frame handler holds its capture
        if (!held) return;
        ++*ticks;
        inTick.raise();
        // The tick is still in progress when the context's shutdown stops the
        // queue; without that stop nothing ends the wait but its bound.
        sawStop->store(waitUntilStopping(queue));
        // `held` goes here: the last reference, once the owner let go.
      });
      ASSERT_TRUE(inTick.wait());
      delivery.reset();
    }
    EXPECT_TRUE(gone->load());
    EXPECT_TRUE(sawStop->load()) << "the context's shutdown did not stop the queue";
    EXPECT_FALSE(endedWithContextGone->load()) << "the frame handler's hold ended after its context was destroyed";
    const int afterEnd = ticks->load();
    EXPECT_EQ(afterEnd, 1);
    queue.setTimer(1ms, [ticks] { ++*ticks; });  // a stopped queue takes nothing more
    queue.sync([] {});
    EXPECT_EQ(ticks->load(), afterEnd);
  }
}

}  // namespace
}  // namespace tessaran
