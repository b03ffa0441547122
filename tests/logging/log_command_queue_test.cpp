#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/detail/log_command_queue.h"

namespace tessaran::detail {
namespace {

using PutResult = LogCommandQueue::PutResult;

PutResult putMessage(LogCommandQueue& queue, std::string message) {
  LogEvent event;
  event.message = std::move(message);
  return queue.put(std::move(event), LogFields{}, LogContext::MergePolicy::replaceWithNew);
}

// The message of the next command, which must be an event.
std::string takeMessage(LogCommandQueue& queue) {
  auto work = queue.take();
  if (!work.command || !std::holds_alternative<LogSubmission>(*work.command)) return "<not an event>";
  return std::get<LogSubmission>(*work.command).event.message;
}

struct RingCase {
  std::size_t capacity;
  int rounds;
};

class LogCommandQueueRingTest : public ::testing::TestWithParam<RingCase> {};

// Every round fills the ring to the brim, is refused one more, and drains it:
// the positions wrap around the cells many times, and each cell is built,
// taken and built again.
TEST_P(LogCommandQueueRingTest, FillsRefusesAndDrainsInOrderRoundAfterRound) {
  const auto [capacity, rounds] = GetParam();
  LogCommandQueue queue(capacity);
  ASSERT_EQ(queue.capacity(), capacity);
  int next = 0;
  for (int round = 0; round < rounds; ++round) {
    const int first = next;
    for (std::size_t i = 0; i < capacity; ++i)
      ASSERT_EQ(putMessage(queue, std::to_string(next++)), PutResult::enqueued);
    EXPECT_EQ(putMessage(queue, "refused"), PutResult::dropped) << "round " << round;
    for (int expected = first; expected < next; ++expected) ASSERT_EQ(takeMessage(queue), std::to_string(expected));
  }
}

// Half-full rounds: the ring's first and last cells hold commands at once
// (the buffered run straddles the wrap).
TEST_P(LogCommandQueueRingTest, KeepsOrderWhenTheBufferedRunStraddlesTheWrap) {
  const auto [capacity, rounds] = GetParam();
  LogCommandQueue queue(capacity);
  const std::size_t batch = capacity / 2 + 1;
  int put = 0;
  int taken = 0;
  for (int round = 0; round < rounds * 2; ++round) {
    for (std::size_t i = 0; i < batch && static_cast<std::size_t>(put - taken) < capacity; ++i)
      ASSERT_EQ(putMessage(queue, std::to_string(put++)), PutResult::enqueued);
    for (std::size_t i = 0; i < batch / 2 + 1 && taken < put; ++i)
      ASSERT_EQ(takeMessage(queue), std::to_string(taken++));
  }
  while (taken < put) ASSERT_EQ(takeMessage(queue), std::to_string(taken++));
}

INSTANTIATE_TEST_SUITE_P(Capacities, LogCommandQueueRingTest,
                         ::testing::Values(RingCase{2, 5}, RingCase{3, 7}, RingCase{16, 5}, RingCase{1024, 3}));

// A ring of one cell cannot tell a filled cell from one free for the next
// position: a smaller capacity asked for is two.
TEST(LogCommandQueueTest, ARingSmallerThanTwoHoldsTwoAndRefusesTheThird) {
  for (std::size_t asked : {0u, 1u}) {
    SCOPED_TRACE(asked);
    LogCommandQueue queue(asked);
    EXPECT_EQ(queue.capacity(), 2u);
    EXPECT_EQ(putMessage(queue, "a"), PutResult::enqueued);
    EXPECT_EQ(putMessage(queue, "b"), PutResult::enqueued);
    EXPECT_EQ(putMessage(queue, "c"), PutResult::dropped);
    EXPECT_EQ(takeMessage(queue), "a");
    EXPECT_EQ(takeMessage(queue), "b");
  }
}

TEST(LogCommandQueueTest, ARefusedEventIsLeftAsItWasAndAFreedCellAcceptsAgain) {
  LogCommandQueue queue(2);
  ASSERT_EQ(putMessage(queue, "a"), PutResult::enqueued);
  ASSERT_EQ(putMessage(queue, "b"), PutResult::enqueued);

  LogEvent refused;
  refused.message = std::string(200, 'x');  // beyond the short-string buffer: a move would empty it
  LogFields fields{{"key", 1}};
  EXPECT_EQ(queue.put(std::move(refused), std::move(fields), LogContext::MergePolicy::replaceWithNew),
            PutResult::dropped);
  EXPECT_EQ(refused.message, std::string(200, 'x'));  // NOLINT(bugprone-use-after-move): refused, not moved
  EXPECT_EQ(fields.size(), 1u);                        // NOLINT(bugprone-use-after-move)

  EXPECT_EQ(takeMessage(queue), "a");
  EXPECT_EQ(putMessage(queue, "c"), PutResult::enqueued);
  EXPECT_EQ(putMessage(queue, "d"), PutResult::dropped);
  EXPECT_EQ(takeMessage(queue), "b");
  EXPECT_EQ(takeMessage(queue), "c");
}

TEST(LogCommandQueueTest, FinishRefusesNewCommandsAndDrainsTheBufferedOnesFirst) {
  LogCommandQueue queue(4);
  ASSERT_EQ(putMessage(queue, "before"), PutResult::enqueued);
  ASSERT_EQ(queue.put(std::make_shared<std::promise<void>>()), PutResult::enqueued);
  queue.finish();
  EXPECT_EQ(putMessage(queue, "after"), PutResult::terminated);
  EXPECT_EQ(queue.put(std::make_shared<std::promise<void>>()), PutResult::terminated);

  EXPECT_EQ(takeMessage(queue), "before");
  auto barrier = queue.take();
  ASSERT_TRUE(barrier.command);
  EXPECT_TRUE(std::holds_alternative<LogBarrier>(*barrier.command));
  EXPECT_TRUE(queue.take().ended);
  EXPECT_FALSE(queue.postControl([](LogManager&) {}));
}

// The queue owns what it buffers: commands never taken are destroyed with it,
// also when the buffered run wraps around the end of the ring.
TEST(LogCommandQueueTest, DestroysTheCommandsStillBufferedWhenDestroyed) {
  std::vector<std::weak_ptr<std::promise<void>>> barriers;
  {
    LogCommandQueue queue(4);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(putMessage(queue, "taken"), PutResult::enqueued);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(takeMessage(queue), "taken");
    for (int i = 0; i < 4; ++i) {
      auto barrier = std::make_shared<std::promise<void>>();
      barriers.push_back(barrier);
      ASSERT_EQ(queue.put(std::move(barrier)), PutResult::enqueued);
    }
    auto taken = queue.take();  // the first one, now the caller's
    ASSERT_TRUE(taken.command);
    EXPECT_FALSE(barriers[0].expired());
  }
  for (const auto& barrier : barriers) EXPECT_TRUE(barrier.expired());
}

// Producers race for the cells of a small ring while one consumer drains it;
// a producer whose command is refused for lack of room puts it again. Every
// command comes out exactly once, each producer's in the order it put them.
TEST(LogCommandQueueTest, ManyProducersEachKeepTheirOrderAndNothingIsLostOrRepeated) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 3000;
  LogCommandQueue queue(8);

  std::vector<std::vector<int>> received(kProducers);
  std::thread consumer([&] {
    for (;;) {
      auto work = queue.take();
      if (work.ended) return;
      if (!work.command) continue;
      const std::string& message = std::get<LogSubmission>(*work.command).event.message;
      const auto separator = message.find(':');
      received[std::stoi(message.substr(0, separator))].push_back(std::stoi(message.substr(separator + 1)));
    }
  });
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([&, producer] {
      for (int i = 0; i < kPerProducer; ++i) {
        const std::string message = std::to_string(producer) + ":" + std::to_string(i);
        while (putMessage(queue, message) == PutResult::dropped) std::this_thread::yield();
      }
    });
  }
  for (auto& producer : producers) producer.join();
  queue.finish();
  consumer.join();

  for (int producer = 0; producer < kProducers; ++producer) {
    SCOPED_TRACE(producer);
    ASSERT_EQ(received[producer].size(), static_cast<std::size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(received[producer][i], i);
  }
}

}  // namespace
}  // namespace tessaran::detail
