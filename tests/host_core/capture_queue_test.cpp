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

#include "base/async/context_shutdown_hook.h"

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

TEST(CaptureQueue, ATickInProgressAsItsContextEndsFinishesBeforeTheContextGoesAndNoTickFollows) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  Flag inTick;
  Flag shuttingDown;
  std::shared_ptr<std::atomic<bool>> endedWithContextGone;
  CaptureQueue queue("tessaran.test.capture");
  {
    asio::io_context context;
    asio::use_service<ContextGone>(context).flag = gone;
    auto delivery = std::make_shared<Delivery>(context, gone);
    endedWithContextGone = delivery->endedWithContextGone;
    // Runs before the queue's own stop: shutdown work runs in the order added.
    ContextShutdownHook shutdownBegins(context.get_executor(), [&shuttingDown] { shuttingDown.raise(); });
    queue.stopWhenContextEnds(asio::make_strand(context));
    std::weak_ptr<Delivery> weak = delivery;
    queue.setTimer(1ms, [weak, ticks, &inTick, &shuttingDown] {
      auto held = weak.lock();  // as a frame handler holds its capture
      if (!held) return;
      ++*ticks;
      inTick.raise();
      shuttingDown.wait();
      // `held` goes here: the last reference, once the owner let go.
    });
    ASSERT_TRUE(inTick.wait());
    delivery.reset();
  }
  EXPECT_TRUE(gone->load());
  EXPECT_FALSE(endedWithContextGone->load()) << "the frame handler's hold ended after its context was destroyed";
  const int afterEnd = ticks->load();
  EXPECT_EQ(afterEnd, 1);
  queue.setTimer(1ms, [ticks] { ++*ticks; });  // a stopped queue takes nothing more
  queue.sync([] {});
  EXPECT_EQ(ticks->load(), afterEnd);
}

}  // namespace
}  // namespace tessaran
