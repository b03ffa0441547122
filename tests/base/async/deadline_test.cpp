#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/async/deadline.h"
#include "net/support/test_io.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::ManualSleeper;
using testing::settle;
using testing::spawn;

asio::awaitable<int> failing() {
  throw std::runtime_error("broken");
  co_return 0;
}

// Waits until cancelled; reports whether it saw the cancellation.
asio::awaitable<int> waitingForever(std::shared_ptr<bool> cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  *cancelled = error == asio::error::operation_aborted;
  co_return 1;
}

// Waits on `timer` until it is cancelled or the task is.
asio::awaitable<void> waitOn(asio::steady_timer& timer) {
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
}

TEST(Deadline, FailureOfTheOperationIsPassedOnWithoutWaitingForTheSleeper) {
  asio::io_context io;
  ManualSleeper clock;
  auto task = spawn(io, withDeadline(failing(), 10s, clock.function()));
  settle(io);
  ASSERT_TRUE(task->done());
  EXPECT_THROW(task->get(), std::runtime_error);
  EXPECT_EQ(clock.sleeping(), 0u);
}

TEST(Deadline, SleeperFirstCancelsTheOperation) {
  asio::io_context io;
  ManualSleeper clock;
  auto cancelled = std::make_shared<bool>(false);
  auto task = spawn(io, withDeadline(waitingForever(cancelled), 10s, clock.function()));
  clock.advance(9s);
  settle(io);
  EXPECT_FALSE(task->done());
  clock.advance(1s);
  settle(io);
  EXPECT_EQ(task->get(), std::nullopt);
  EXPECT_TRUE(*cancelled);
}

// Under a limit: a wait that never ends by itself, then one more step while
// still cancelled, then one after the task resets its cancellation state.
asio::awaitable<std::string> waitUnderLimit(TaskDeadline deadline, std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  deadline.start(limit);
  std::string steps;
  asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
  std::error_code error;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, error));
  steps += error == asio::error::operation_aborted ? "cancelled" : "woken";
  try {
    co_await asio::post(executor, asio::use_awaitable);
    steps += ", went on";
  } catch (const std::system_error& failure) {
    if (failure.code() == asio::error::operation_aborted) steps += ", still cancelled";
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::post(executor, asio::use_awaitable);
  co_return steps + ", went on after the reset";
}

TEST(TaskDeadline, APassedLimitCancelsTheTaskUntilItResets) {
  asio::io_context io;
  ManualSleeper clock;
  TaskDeadline deadline(io.get_executor(), clock.function());
  auto task = spawn(io, waitUnderLimit(deadline, 10s), deadline.slot());
  clock.advance(9s);
  settle(io);
  EXPECT_FALSE(task->done());
  EXPECT_FALSE(deadline.expired());
  clock.advance(1s);
  settle(io);
  ASSERT_TRUE(task->done());
  EXPECT_EQ(task->get(), "cancelled, still cancelled, went on after the reset");
  EXPECT_TRUE(deadline.expired());
}

// Without a sleeper the limit runs on a steady timer of the executor.
TEST(TaskDeadline, RunsOnASteadyTimerWithoutASleeper) {
  asio::io_context io;
  TaskDeadline deadline(io.get_executor());
  auto task = spawn(io, waitUnderLimit(deadline, 0s), deadline.slot());
  testing::runUntilDone(io, task);
  EXPECT_EQ(task->get(), "cancelled, still cancelled, went on after the reset");
  EXPECT_TRUE(deadline.expired());
}

// Steps of a task, each with a limit of its own: a limit replaced before it
// passes, or stopped, cancels nothing.
asio::awaitable<void> stepsUnderLimits(TaskDeadline deadline, SleepFunction sleep) {
  deadline.start(10s);
  co_await sleep(5s);
  deadline.start(30s);  // 10 s after the first start passes meanwhile
  co_await sleep(25s);
  deadline.stop();
  co_await sleep(100s);
}

TEST(TaskDeadline, ALimitReplacedOrStoppedCancelsNothing) {
  asio::io_context io;
  ManualSleeper clock;
  TaskDeadline deadline(io.get_executor(), clock.function());
  auto task = spawn(io, stepsUnderLimits(deadline, clock.function()), deadline.slot());
  for (const auto step : {5s, 25s, 100s}) {
    // Only once the task sleeps again does the clock move on.
    ASSERT_FALSE(task->done());
    clock.advance(step);
    settle(io);
  }
  ASSERT_TRUE(task->done());
  EXPECT_NO_THROW(task->get());
  EXPECT_FALSE(deadline.expired());
  EXPECT_EQ(clock.requested(), (std::vector<std::chrono::nanoseconds>{10s, 5s, 30s, 25s, 100s}));
  EXPECT_EQ(clock.sleeping(), 0u);
}


// On the steady timer (no sleeper), limits started one after another, with no
// time passing: whether the task is cancelled once the timer's due waits have
// ended. Limits of 0 s have passed at once; an hour never passes here. One
// wait serves limits that end later, so the cases where a later limit
// replaces or stops an earlier, shorter one are those that tell.
struct SteadyLimitsCase {
  const char* name;
  std::vector<std::optional<std::chrono::seconds>> steps;  // a limit to start, or nothing: stop()
  bool cancelled;
};

class SteadyLimits : public ::testing::TestWithParam<SteadyLimitsCase> {};

TEST_P(SteadyLimits, CancelTheTaskOnlyWhenTheLimitInForcePasses) {
  asio::io_context io;
  TaskDeadline deadline(io.get_executor());
  asio::steady_timer forever(io, asio::steady_timer::time_point::max());
  auto task = spawn(io, waitOn(forever), deadline.slot());
  for (const auto& step : GetParam().steps) {
    if (step) {
      deadline.start(*step);
    } else {
      deadline.stop();
    }
  }
  // Every limit due by now has passed once a timer due now has ended: the
  // timer's waits end in the order they are due.
  asio::steady_timer now(io, asio::steady_timer::clock_type::now());
  bool probed = false;
  now.async_wait([&probed](std::error_code) { probed = true; });
  io.restart();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!probed && std::chrono::steady_clock::now() < bound) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(probed);
  settle(io);
  EXPECT_EQ(task->done(), GetParam().cancelled);
  EXPECT_EQ(deadline.expired(), GetParam().cancelled);
  // Ended, the deadline leaves no wait behind: with the task's own wait
  // ended too, the loop has nothing left to run.
  deadline.finish();
  forever.cancel();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(task->done());
  EXPECT_TRUE(io.stopped());
}

INSTANTIATE_TEST_SUITE_P(
    TaskDeadline, SteadyLimits,
    ::testing::Values(SteadyLimitsCase{"passed", {0s}, true}, SteadyLimitsCase{"not_yet", {3600s}, false},
                      SteadyLimitsCase{"longer_then_passed", {3600s, 0s}, true},
                      SteadyLimitsCase{"passed_then_longer", {0s, 3600s}, false},
                      SteadyLimitsCase{"passed_then_stopped", {0s, std::nullopt}, false},
                      SteadyLimitsCase{"stopped_then_passed", {3600s, std::nullopt, 0s}, true},
                      SteadyLimitsCase{"passed_stopped_longer", {0s, std::nullopt, 3600s}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaran
