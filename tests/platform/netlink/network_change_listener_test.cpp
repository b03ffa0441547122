/*
 * Counts the calls a listener makes to its callback, first with a recheck so short that several
 * arrive, then with one too long to matter. Each counter is declared before its listener, so it
 * outlives the callback that refers to it.
 */
#include "platform/netlink/network_change_listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// The mutex guards the count, since the callback may run on another thread than the test.
struct CallCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++calls;
    changed.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex);
    // The predicate also covers calls made before the wait began. The minute is used up only on
    // failure, which gives false.
    return changed.wait_for(lock, 60s, [&] { return calls >= count; });
  }
  int current() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(NetworkChangeListener, CallsAtOnceThenOnEveryRecheckUntilCancelled) {
  CallCounter counter;
  NetworkChangeListener listener(10ms);
  listener.start([&] { counter.add(); });
  EXPECT_TRUE(counter.waitFor(3));  // the first call, then rechecks without any announcement
  listener.cancel();
  const int afterCancel = counter.current();
  listener.cancel();  // idempotent
  EXPECT_EQ(counter.current(), afterCancel);
}

TEST(NetworkChangeListener, DestroyingAStartedListenerStopsIt) {
  CallCounter counter;
  {
    NetworkChangeListener listener(1h);
    listener.start([&] { counter.add(); });
    EXPECT_TRUE(counter.waitFor(1));
  }
  EXPECT_EQ(counter.current(), 1);
}

}  // namespace
}  // namespace tessaran
