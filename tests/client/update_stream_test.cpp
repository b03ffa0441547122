/*
 * Checks a bounded single-consumer stream of updates: what it discards when the consumer lags, and
 * how ending it from the consumer's side reaches the producer's termination handler.
 */
#include <gtest/gtest.h>

#include <vector>

#include "client/update_stream.h"
#include "support/run_sync.h"

namespace tessaran {
namespace {

using tessaran::testing::runSync;

// Returns fewer than `count` values if the stream ends first. On a stream that is still open it
// waits for more, so callers ask only for what has been buffered.
asio::awaitable<std::vector<int>> drain(UpdateStream<int>& stream, std::size_t count) {
  std::vector<int> values;
  while (values.size() < count) {
    auto value = co_await stream.next();
    if (!value) break;
    values.push_back(*value);
  }
  co_return values;
}

TEST(UpdateStream, KeepsTheNewestValuesWhenTheConsumerFallsBehind) {
  auto [stream, producer] = UpdateStream<int>::make(3);
  // Five values into room for three: 1 and 2 are pushed out and 3, 4, 5 remain.
  for (int value = 1; value <= 5; ++value) producer.yield(value);
  EXPECT_EQ(runSync(drain(stream, 3)), (std::vector<int>{3, 4, 5}));
  producer.yield(6);
  EXPECT_EQ(runSync(drain(stream, 1)), std::vector<int>{6});
}

TEST(UpdateStream, TheConsumersStopEndsItOnceAndDropsWhatFollows) {
  int terminations = 0;
  std::optional<UpdateStream<int>> stream;
  {
    auto [made, producer] = UpdateStream<int>::make(4);
    stream.emplace(std::move(made));
    producer.onTermination([&] { ++terminations; });
    producer.yield(1);
    stream->finish();
    stream->finish();
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(producer.finished());
    producer.yield(2);
    EXPECT_EQ(runSync(drain(*stream, 1)), std::vector<int>{}) << "buffered and later values are dropped";
    bool late = false;
    producer.onTermination([&] { late = true; });
    EXPECT_TRUE(late) << "a handler installed after the end runs at once";
  }

  auto [dropped, producer] = UpdateStream<int>::make(4);
  // The count stands at 1 from the block above, so 2 means exactly one more call when the moved-to
  // stream is destroyed.
  producer.onTermination([&] { ++terminations; });
  { auto gone = std::move(dropped); }
  EXPECT_EQ(terminations, 2) << "letting the stream go ends it too";
}

}  // namespace
}  // namespace tessaran
