#include "base/async/run_on.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "net/support/test_io.h"

namespace tessaran {
namespace {

using testing::runUntilDone;
using testing::spawn;

// Where the caller resumed, and with what.
// GCC12-COAWAIT: each body is a named local, not made inside the co_await.
asio::awaitable<std::pair<int, std::thread::id>> answerFrom(asio::thread_pool::executor_type pool) {
  auto body = [] { return 42; };
  const int answer = co_await runOn(pool, std::move(body));
  co_return std::pair{answer, std::this_thread::get_id()};
}

asio::awaitable<void> failingOn(asio::thread_pool::executor_type pool) {
  auto body = [] { throw std::runtime_error("the tool is broken"); };
  co_await runOn(pool, std::move(body));
}

asio::awaitable<int> onStrand(asio::strand<asio::io_context::executor_type> strand) {
  auto body = [strand] { return strand.running_in_this_thread() ? 1 : 0; };
  co_return co_await runOn(strand, std::move(body));
}

TEST(RunOn, TheCallerResumesOnItsOwnExecutorWithTheBodysResultOrError) {
  asio::thread_pool pool(1);
  asio::io_context io;
  auto answer = spawn(io, answerFrom(pool.get_executor()));
  runUntilDone(io, answer, std::chrono::seconds(60));
  EXPECT_EQ(answer->get(), std::pair(42, std::this_thread::get_id()));

  auto failure = spawn(io, failingOn(pool.get_executor()));
  runUntilDone(io, failure, std::chrono::seconds(60));
  EXPECT_THROW(failure->get(), std::runtime_error);

  // Within one context (an actor's strand) as well.
  auto strand = spawn(io, onStrand(asio::make_strand(io)));
  runUntilDone(io, strand, std::chrono::seconds(60));
  EXPECT_EQ(strand->get(), 1);
  pool.join();
}

// Waits on a body that holds the pool's thread until the test lets it go.
asio::awaitable<int> waitOnHeldBody(asio::thread_pool::executor_type pool, std::shared_ptr<int> callerAlive,
                                    std::shared_ptr<std::latch> entered, std::shared_ptr<std::latch> release,
                                    std::shared_ptr<int> bodyCapture) {
  auto body = [entered, release, bodyCapture] {
    entered->count_down();
    release->wait();
    return 7;
  };
  bodyCapture.reset();
  const int value = co_await runOn(pool, std::move(body));
  co_return value + *callerAlive;
}

// The host's io_context may end (at shutdown, or a test's) while a blocking
// call it waits on still runs; the pool finishes later and must find nothing
// of that context to touch.
TEST(RunOn, ACallerWhoseContextEndsWhileTheBodyRunsGoesWithItAndTheBodyEndsAlone) {
  // The caller on the context itself, or on a strand of it (an actor): the
  // strand's state belongs to the context's services as well.
  for (const bool onStrand : {false, true}) {
    SCOPED_TRACE(onStrand ? "on a strand" : "on the io_context");
    asio::thread_pool pool(1);
    auto entered = std::make_shared<std::latch>(1);
    auto release = std::make_shared<std::latch>(1);
    auto bodyCapture = std::make_shared<int>(0);
    std::weak_ptr<int> callerAlive;
    std::weak_ptr<int> bodyAlive = bodyCapture;
    {
      asio::io_context io;
      auto alive = std::make_shared<int>(1);
      callerAlive = alive;
      auto waiting = waitOnHeldBody(pool.get_executor(), std::move(alive), entered, release, std::move(bodyCapture));
      auto task = std::make_shared<testing::Task<int>>();
      auto done = [task](std::exception_ptr error, int value) { task->finish(error, value); };
      if (onStrand) {
        asio::co_spawn(asio::make_strand(io), std::move(waiting), std::move(done));
      } else {
        asio::co_spawn(io, std::move(waiting), std::move(done));
      }
      // Until the body holds the pool's thread; the bound only guards against a hang.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!entered->try_wait() && std::chrono::steady_clock::now() < limit)
        io.run_one_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(entered->try_wait());
      EXPECT_FALSE(task->done());
      EXPECT_FALSE(callerAlive.expired());
    }
    // The caller's coroutine went with its context, not with the body.
    EXPECT_TRUE(callerAlive.expired());
    EXPECT_FALSE(bodyAlive.expired());
    release->count_down();
    pool.join();  // under the address sanitizer, a touch of the gone context shows here
    EXPECT_TRUE(bodyAlive.expired());
  }
}

asio::awaitable<int> waitOn(asio::io_context::executor_type elsewhere) {
  auto body = [] { return 1; };
  co_return co_await runOn(elsewhere, std::move(body));
}

TEST(RunOn, ABodyWhoseContextEndsBeforeItRanFailsItsCaller) {
  asio::io_context io;
  std::shared_ptr<testing::Task<int>> task;
  {
    asio::io_context neverRun;
    task = spawn(io, waitOn(neverRun.get_executor()));
    EXPECT_FALSE(task->done());
  }
  runUntilDone(io, task, std::chrono::seconds(60));
  try {
    task->get();
    FAIL() << "the body ran";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace tessaran
