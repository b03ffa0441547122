#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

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

}  // namespace
}  // namespace tessaran
