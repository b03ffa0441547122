#include "host_app/connection_loops.h"

#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>

#include "host_app/host_app_options.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

constexpr std::string_view kStillOpen = "connections still open when the host stopped";

// What stands for a connection: work that keeps its loop running until released.
using Work = asio::executor_work_guard<asio::io_context::executor_type>;

std::deque<Work> workOn(const ConnectionLoops& loops) {
  std::deque<Work> work;
  for (const auto& executor : loops.executors()) {
    work.push_back(asio::make_work_guard(*executor.target<asio::io_context::executor_type>()));
  }
  return work;
}

// Runs finish() on a loop of the test's own, with `during` posted behind it
// (co_spawn queues the coroutine's start first, so `during` runs once
// finish() waits); returns once finish() has.
void finishOnHostLoop(ConnectionLoops& loops, std::chrono::nanoseconds limit, std::function<void()> during) {
  asio::io_context host(1);
  bool finished = false;
  asio::co_spawn(host, loops.finish(limit), [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    finished = true;
  });
  if (during) asio::post(host, std::move(during));
  host.run();
  EXPECT_TRUE(finished);
}

TEST(ConnectionLoops, FinishReturnsWhenTheLastLoopsWorkEnds) {
  testing::LogCapture capture;
  ConnectionLoops loops(2);
  auto work = workOn(loops);
  loops.start();
  // The bound only guards against a hang: the release below is what ends the wait.
  finishOnHostLoop(loops, 10min, [&] { work.clear(); });
  loops.join();
  EXPECT_THAT(capture.messages("host-app"), Not(Contains(kStillOpen)));
}

TEST(ConnectionLoops, FinishReturnsAtOnceWhenTheLoopsHaveNoWorkLeft) {
  testing::LogCapture capture;
  ConnectionLoops loops(2);
  loops.start();
  finishOnHostLoop(loops, 10min, nullptr);
  loops.join();
  EXPECT_THAT(capture.messages("host-app"), Not(Contains(kStillOpen)));
}

TEST(ConnectionLoops, AtTheBoundTheLoopsStillRunningAreStopped) {
  testing::LogCapture capture;
  ConnectionLoops loops(2);
  auto work = workOn(loops);
  work.pop_front();  // the first loop ends, the second never would
  loops.start();
  finishOnHostLoop(loops, 20ms, nullptr);
  loops.join();  // the stopped loop's thread has ended
  EXPECT_THAT(capture.messages("host-app"), Contains(kStillOpen));
}

// Waits on a timer of the loop it runs on until that loop goes.
asio::awaitable<void> waitForever(std::shared_ptr<std::atomic<int>> waiting) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  ++*waiting;
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits, on the executor it runs on, for work spawned onto `other`: the
// spawn holds this executor's work until then, and `other`'s loop holds the spawn.
asio::awaitable<void> waitOn(asio::any_io_executor other, std::shared_ptr<std::atomic<int>> waiting) {
  co_await asio::co_spawn(other, waitForever(waiting), asio::use_awaitable);
}

// The host stops while work on a connection loop waits on a strand of the
// host's loop, and work on the host's loop waits on a connection loop: each
// is destroyed while both loops exist. Under the address sanitizer, a loop
// freed before the other loop's work shows here.
TEST(HostEventLoops, StopWithWorkOnEachLoopWaitingOnTheOther) {
  testing::LogCapture capture;
  {
    HostEventLoops loops(1);
    asio::io_context& host = loops.host();
    const asio::any_io_executor hostStrand = asio::make_strand(host.get_executor());
    const asio::any_io_executor connection = loops.connections().executors().front();
    auto waiting = std::make_shared<std::atomic<int>>(0);
    loops.connections().start();
    asio::co_spawn(hostStrand, waitOn(connection, waiting), asio::detached);
    asio::co_spawn(connection, waitOn(hostStrand, waiting), asio::detached);
    // The host's stop, as the runner makes it once both waits are in place.
    asio::co_spawn(
        host,
        [&]() -> asio::awaitable<void> {
          while (*waiting < 2) co_await asio::post(host, asio::use_awaitable);
          co_await loops.connections().finish(10ms);
          host.stop();
        },
        asio::detached);
    host.run();
    loops.connections().join();
  }
  EXPECT_THAT(capture.messages("host-app"), Contains(kStillOpen));
}

// One loop per core the process may run on, as taskset narrows it; or as
// many as asked.
TEST(ConnectionLoops, FollowTheCoresTheProcessMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const HostAppOptions defaults;
  EXPECT_EQ(connectionLoopCount(defaults),
            std::min<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&allowed)), HostAppOptions::kMaxConnectionLoops));
  // Narrowed to each number of the allowed cores in turn (this thread's
  // affinity is what a process started under taskset has).
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  std::size_t count = 0;
  for (int core = 0; core < CPU_SETSIZE && count < 4; ++core) {
    if (!CPU_ISSET(core, &allowed)) continue;
    CPU_SET(core, &narrowed);
    ++count;
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    EXPECT_EQ(connectionLoopCount(defaults), count);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);

  HostAppOptions asked;
  asked.connectionLoops = 3;
  EXPECT_EQ(connectionLoopCount(asked), 3u);
}

}  // namespace
}  // namespace tessaran
