#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task_scope.h"
#include "net/support/test_io.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::ManualSleeper;
using testing::settle;

// A scope on a strand of a one-thread context the test drives, and what its
// tasks leave behind.
struct ScopeFixture {
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  TaskScope scope{strand};
  ManualSleeper sleeper;
  // Held by every task; back to one owner once they have all gone.
  std::shared_ptr<int> held = std::make_shared<int>(0);

  std::shared_ptr<testing::Task<void>> join() { return testing::spawn(io, joinOnStrand()); }
  asio::awaitable<void> joinOnStrand() {
    co_await asio::co_spawn(strand, scope.join(), asio::use_awaitable);
  }
};

// Rounds of work with a sleep between them, ended only by its cancellation,
// which it looks at between rounds.
asio::awaitable<void> sleepingLoop(SleepFunction sleep, std::shared_ptr<int> rounds) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    ++*rounds;
    co_await sleep(1s);
    co_await cancellationPoint();
  }
}

// Waits on a timer that never fires; records how the wait ended.
asio::awaitable<void> waitingOnATimer([[maybe_unused]] std::shared_ptr<int> held, std::shared_ptr<std::error_code> outcome) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, *outcome));
  co_await asio::post(asio::use_awaitable);  // throws: the task was cancelled
  *outcome = std::make_error_code(std::errc::io_error);
}

TEST(TaskScope, CancelEndsTasksWhereTheyWait) {
  ScopeFixture f;
  auto rounds = std::make_shared<int>(0);
  auto outcome = std::make_shared<std::error_code>();
  f.scope.spawn(sleepingLoop(f.sleeper.function(), rounds));
  f.scope.spawn(waitingOnATimer(f.held, outcome));
  settle(f.io);
  f.sleeper.advance(1s);
  settle(f.io);
  EXPECT_EQ(*rounds, 2);
  ASSERT_EQ(f.scope.size(), 2u);

  asio::post(f.strand, [&] { f.scope.cancel(); });
  auto joined = f.join();
  settle(f.io);
  ASSERT_TRUE(joined->done());
  joined->get();  // a cancelled task's operation_aborted is no failure
  EXPECT_EQ(*rounds, 2);
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  EXPECT_EQ(f.sleeper.sleeping(), 0u);
  EXPECT_EQ(f.scope.size(), 0u);
  EXPECT_EQ(f.held.use_count(), 1);
}

TEST(TaskScope, ATaskCancelledBeforeItRanNeverRuns) {
  ScopeFixture f;
  auto ran = std::make_shared<bool>(false);
  // Spawned before the context runs: a callable task, neither it nor what it
  // gives is run.
  f.scope.spawn([ran, held = f.held]() -> asio::awaitable<void> {
    *ran = true;
    co_return;
  });
  f.scope.cancel();
  auto joined = f.join();
  settle(f.io);
  ASSERT_TRUE(joined->done());
  joined->get();
  EXPECT_FALSE(*ran);
  EXPECT_EQ(f.held.use_count(), 1);

  // A task started after the cancellation runs (on the strand: at once), so
  // the scope serves the next run.
  asio::post(f.strand, [&] {
    f.scope.spawn([ran]() -> asio::awaitable<void> {
      *ran = true;
      co_return;
    });
    EXPECT_TRUE(*ran);
  });
  settle(f.io);
  EXPECT_TRUE(*ran);
  EXPECT_EQ(f.scope.size(), 0u);
}

asio::awaitable<void> failingAfterASleep(SleepFunction sleep) {
  co_await sleep(1s);
  throw std::runtime_error("broken");
}

TEST(TaskScope, AFailureEndsItsTaskOnlyAndTheJoinRethrowsIt) {
  ScopeFixture f;
  auto rounds = std::make_shared<int>(0);
  f.scope.spawn(failingAfterASleep(f.sleeper.function()));
  f.scope.spawn(sleepingLoop(f.sleeper.function(), rounds));
  auto joined = f.join();
  settle(f.io);
  f.sleeper.advance(1s);
  settle(f.io);
  // The failure ended one task; the other runs on, and the join waits for it.
  EXPECT_EQ(f.scope.size(), 1u);
  EXPECT_FALSE(joined->done());
  f.sleeper.advance(1s);
  settle(f.io);
  EXPECT_EQ(*rounds, 3);

  asio::post(f.strand, [&] { f.scope.cancel(); });
  settle(f.io);
  ASSERT_TRUE(joined->done());
  EXPECT_THROW(joined->get(), std::runtime_error);
  // Rethrown once: the next join finds nothing.
  auto again = f.join();
  settle(f.io);
  ASSERT_TRUE(again->done());
  again->get();
}

// A task that gives back what it holds after its cancellation, with a wait of
// its own, has not ended before that wait is over: the join waits for it.
asio::awaitable<void> releasingAfterCancellation([[maybe_unused]] std::shared_ptr<int> held, SleepFunction sleep,
                                                 std::shared_ptr<bool> released) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await sleep(1h);
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await sleep(1s);
  *released = true;
}

TEST(TaskScope, JoinWaitsForTheLastStepOfACancelledTask) {
  ScopeFixture f;
  auto released = std::make_shared<bool>(false);
  f.scope.spawn(releasingAfterCancellation(f.held, f.sleeper.function(), released));
  settle(f.io);
  asio::post(f.strand, [&] { f.scope.cancel(); });
  auto joined = f.join();
  settle(f.io);
  EXPECT_FALSE(joined->done());
  EXPECT_EQ(f.sleeper.sleeping(), 1u);
  f.sleeper.advance(1s);
  settle(f.io);
  ASSERT_TRUE(joined->done());
  joined->get();
  EXPECT_TRUE(*released);
  EXPECT_EQ(f.held.use_count(), 1);
}

// Rounds of a wait and a step: the step (a sleep of its own, not through
// cancellableWait) is never cut short; the task looks at its cancellation
// after it.
asio::awaitable<void> waitsAndSteps(SleepFunction sleep, std::shared_ptr<std::vector<std::string>> events) {
  co_await onlyWaitsCancellable();
  for (;;) {
    auto giving = [](SleepFunction sleep) -> asio::awaitable<int> {
      co_await sleep(1s);
      co_return 7;
    };
    auto waiting = cancellableWait(giving(sleep));
    const std::optional<int> given = co_await std::move(waiting);
    if (!given) {
      events->push_back("wait cut");
      co_return;
    }
    events->push_back("waited " + std::to_string(*given));
    co_await sleep(10s);
    events->push_back("step done");
    const bool cancelled = co_await taskCancelled();
    if (cancelled) co_return;
  }
}

TEST(TaskScope, ACancellationCutsAWaitShortButNeverAStep) {
  struct Case {
    const char* name;
    std::chrono::seconds cancelAt;  // after the start
    std::vector<std::string> events;
    std::size_t sleepingAfterCancel;
  };
  const Case cases[] = {
      {"during the wait", 0s, {"wait cut"}, 0},
      {"during the step", 1s, {"waited 7", "step done"}, 1},
      {"during the second wait", 11s, {"waited 7", "step done", "wait cut"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeFixture f;
    auto events = std::make_shared<std::vector<std::string>>();
    f.scope.spawn(waitsAndSteps(f.sleeper.function(), events));
    settle(f.io);
    if (c.cancelAt >= 1s) {
      f.sleeper.advance(1s);
      settle(f.io);
    }
    if (c.cancelAt >= 11s) {
      f.sleeper.advance(10s);
      settle(f.io);
    }
    asio::post(f.strand, [&] { f.scope.cancel(); });
    auto joined = f.join();
    settle(f.io);
    EXPECT_EQ(f.sleeper.sleeping(), c.sleepingAfterCancel);
    // A step under way ends first; then the task sees its cancellation.
    f.sleeper.advance(10s);
    settle(f.io);
    ASSERT_TRUE(joined->done());
    joined->get();
    EXPECT_EQ(*events, c.events);
    EXPECT_EQ(f.sleeper.sleeping(), 0u);
  }
}

// Rounds of a step (a manual sleep, never cut short) and a wait on the
// task's one timer, as a capture paces its frames; the timer of the first
// round has run out already, the second never runs out.
asio::awaitable<void> pacedByATimer(SleepFunction sleep, std::shared_ptr<std::vector<std::string>> events) {
  co_await onlyWaitsCancellable();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int round = 0;; ++round) {
    co_await sleep(1s);
    events->push_back("step done");
    timer.expires_at(round == 0 ? asio::steady_timer::time_point::min() : asio::steady_timer::time_point::max());
    auto waiting = cancellableWait(timer);
    const bool waited = co_await std::move(waiting);
    events->push_back(waited ? "waited" : "wait cut");
    const bool cancelled = co_await taskCancelled();
    if (cancelled) co_return;
  }
}

TEST(TaskScope, ATimersWaitInTheTaskItselfIsCutShortButNeverAStep) {
  struct Case {
    const char* name;
    int stepsBeforeCancel;  // steps run out before the cancellation
    std::vector<std::string> events;
  };
  const Case cases[] = {
      // The wait after it does not begin: the cancellation is already there.
      {"during the first step", 0, {"step done", "wait cut"}},
      {"during the second step", 1, {"step done", "waited", "step done", "wait cut"}},
      {"during the second wait", 2, {"step done", "waited", "step done", "wait cut"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeFixture f;
    auto events = std::make_shared<std::vector<std::string>>();
    f.scope.spawn(pacedByATimer(f.sleeper.function(), events));
    settle(f.io);
    for (int step = 0; step < c.stepsBeforeCancel; ++step) {
      f.sleeper.advance(1s);
      settle(f.io);
    }
    asio::post(f.strand, [&] { f.scope.cancel(); });
    auto joined = f.join();
    settle(f.io);
    // A step under way is not cut short: it ends when its sleep does.
    if (c.stepsBeforeCancel < 2) {
      EXPECT_FALSE(joined->done());
      f.sleeper.advance(1s);
      settle(f.io);
    }
    ASSERT_TRUE(joined->done());
    joined->get();
    EXPECT_EQ(*events, c.events);
    EXPECT_EQ(f.sleeper.sleeping(), 0u);
  }
}

// A task that ends by itself after `rounds` sleeps, or after the sleep in
// which it was cancelled: never cut short.
asio::awaitable<void> sleepsThenEnds(SleepFunction sleep, int rounds) {
  co_await onlyWaitsCancellable();
  for (int round = 0; round < rounds; ++round) {
    co_await sleep(1s);
    const bool cancelled = co_await taskCancelled();
    if (cancelled) co_return;
  }
}

// running() follows the task started last: over when it ends by itself or
// is cancelled, not when a cancelled predecessor finishes its last step.
TEST(TaskSlot, RunningFollowsTheTaskStartedLast) {
  ScopeFixture f;
  TaskSlot slot(f.strand);
  std::vector<bool> seen;
  const auto look = [&] {
    asio::post(f.strand, [&] { seen.push_back(slot.running()); });
    settle(f.io);
  };
  look();  // nothing started
  asio::post(f.strand, [&] { slot.start(sleepsThenEnds(f.sleeper.function(), 1)); });
  settle(f.io);
  look();  // started
  f.sleeper.advance(1s);
  settle(f.io);
  look();  // ended by itself

  // Restarted while the first one is still in a step it finishes.
  asio::post(f.strand, [&] { slot.start(sleepsThenEnds(f.sleeper.function(), 3)); });
  settle(f.io);
  asio::post(f.strand, [&] { slot.start([&f] { return sleepsThenEnds(f.sleeper.function(), 2); }); });
  settle(f.io);
  look();  // the second one runs
  f.sleeper.advance(1s);
  settle(f.io);
  look();  // the first one has ended after its step; the second one still runs
  EXPECT_EQ(slot.size(), 1u);
  asio::post(f.strand, [&] { slot.cancel(); });
  settle(f.io);
  look();  // cancelled, though its step goes on
  EXPECT_EQ(slot.size(), 1u);
  f.sleeper.advance(1s);
  settle(f.io);
  EXPECT_EQ(slot.size(), 0u);
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, true, false}));
}

// With no task at all the join is over at once; a joiner that is cancelled
// itself stops waiting and leaves the tasks alone.
TEST(TaskScope, AJoinerCancelledItselfLeavesTheTasksRunning) {
  ScopeFixture f;
  auto first = f.join();
  settle(f.io);
  ASSERT_TRUE(first->done());

  auto rounds = std::make_shared<int>(0);
  f.scope.spawn(sleepingLoop(f.sleeper.function(), rounds));
  TaskScope joiners(f.strand);
  asio::post(f.strand, [&] { joiners.spawn(f.scope.join()); });
  settle(f.io);
  EXPECT_EQ(joiners.size(), 1u);
  asio::post(f.strand, [&] { joiners.cancel(); });
  settle(f.io);
  EXPECT_EQ(joiners.size(), 0u);
  EXPECT_EQ(f.scope.size(), 1u);
  f.sleeper.advance(1s);
  settle(f.io);
  EXPECT_EQ(*rounds, 2);
  asio::post(f.strand, [&] { f.scope.cancel(); });
  settle(f.io);
  EXPECT_EQ(f.scope.size(), 0u);
}

}  // namespace
}  // namespace tessaran
