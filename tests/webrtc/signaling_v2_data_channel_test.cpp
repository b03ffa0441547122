/*
 * Exercises the channel that carries signaling envelopes in both directions. Outgoing envelopes
 * wait in a bounded queue until attach supplies a sender, which first receives the queue in order
 * and then each new envelope directly. Incoming bytes are decoded into a second bounded queue that
 * a consumer reads through incoming().next(), with undecodable input only counted. The tests
 * replace the transport with a callback and run the consumer's coroutine on a shared asio context.
 */
#include "webrtc/signaling_v2_data_channel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cmath>
#include <string>

#include "support/run_sync.h"

namespace tessaran {
namespace {

using testing::runSync;
using testing::testContext;
using namespace SignalingV2;
using SendError = SignalingV2DataChannel::SendError;

Envelope logLine(int n) { return LogLineFrame{n, "line " + std::to_string(n)}; }

struct SentLog {
  // The vector is shared because the channel keeps the callback while the test goes on reading the
  // log. The callback decodes what it gets, so tests compare envelopes instead of bytes.
  std::shared_ptr<std::vector<Envelope>> sent = std::make_shared<std::vector<Envelope>>();
  SignalingV2DataChannel::Sender sender() {
    return [sent = sent](std::span<const std::uint8_t> bytes) { sent->push_back(decode(bytes)); };
  }
};

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

SendError sendError(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const SignalingV2DataChannel::SendFailure& failure) {
    return failure.error();
  }
  // ADD_FAILURE does not leave the function, so a value must still be returned. Exceptions of
  // other types pass through and fail the calling test.
  ADD_FAILURE() << "no failure";
  return SendError::noTransport;
}

TEST(SignalingV2DataChannelTest, ASendFailureSaysWhatFailed) {
  const struct {
    SendError error;
    const char* what;
  } cases[] = {
      {SendError::noTransport, "No data channel is attached."},
      {SendError::underlying, "The envelope could not be sent."},
  };
  for (const auto& c : cases) {
    const SignalingV2DataChannel::SendFailure failure(c.error);
    const UserFacingError& asUserFacing = failure;
    EXPECT_STREQ(asUserFacing.what(), c.what);
    EXPECT_EQ(failure.error(), c.error);
    EXPECT_EQ(failure.errorCase(), c.error);
  }
}

TEST(SignalingV2DataChannelTest, QueuesUntilAttachedThenSendsDirectly) {
  SignalingV2DataChannel channel;
  channel.send(logLine(1));
  channel.send(logLine(2));
  EXPECT_FALSE(channel.isAttached());
  EXPECT_EQ(channel.pendingEnvelopes().size(), 2u);

  SentLog first, second;
  channel.attach(first.sender());
  EXPECT_EQ(*first.sent, (std::vector<Envelope>{logLine(1), logLine(2)}));
  EXPECT_TRUE(channel.pendingEnvelopes().empty());
  channel.attach(second.sender());  // empty queue: nothing sent, sender replaced
  channel.send(logLine(3));
  EXPECT_EQ(first.sent->size(), 2u);
  EXPECT_EQ(*second.sent, std::vector<Envelope>{logLine(3)});

  // After detach the channel queues again: envelope 4 does not reach the old sender until that
  // sender is attached anew.
  channel.detach();
  EXPECT_FALSE(channel.isAttached());
  channel.send(logLine(4));
  EXPECT_EQ(second.sent->size(), 1u);
  channel.attach(second.sender());
  EXPECT_EQ(second.sent->back(), logLine(4));
}

TEST(SignalingV2DataChannelTest, FailedFlushDiscardsTheRestAndStaysAttached) {
  SignalingV2DataChannel channel;
  channel.send(logLine(1));
  // The NaN cannot be encoded, yet queuing it succeeds, because encoding only happens when attach
  // flushes. Envelope 1 has gone out by then, and envelope 3 is discarded with the rest of the
  // queue.
  channel.send(ContentState{ContentMode::video, std::nan(""), 0});
  channel.send(logLine(3));
  SentLog log;
  EXPECT_EQ(sendError([&] { channel.attach(log.sender()); }), SendError::underlying);
  EXPECT_EQ(*log.sent, std::vector<Envelope>{logLine(1)});
  EXPECT_TRUE(channel.isAttached());
  EXPECT_TRUE(channel.pendingEnvelopes().empty());
  channel.send(logLine(4));
  EXPECT_EQ(log.sent->back(), logLine(4));

  // The queue is empty here, so attach itself sends nothing and cannot fail. The later send
  // throws, and its envelope is not put back in the queue.
  channel.attach([](std::span<const std::uint8_t>) { throw std::runtime_error("closed"); });
  EXPECT_EQ(sendError([&] { channel.send(logLine(5)); }), SendError::underlying);
  EXPECT_TRUE(channel.pendingEnvelopes().empty());
}

TEST(SignalingV2DataChannelTest, ReceiveDecodesOrCounts) {
  SignalingV2DataChannel channel;
  auto incoming = channel.incoming();
  channel.receive(bytesOf("not json"));
  EXPECT_EQ(channel.decodeFailures(), 1);
  channel.receive(encode(logLine(1)));
  EXPECT_EQ(runSync(incoming.next()), logLine(1));

  channel.finish();
  // After finish a valid envelope is no longer delivered, but bytes that fail to decode still
  // raise the count from 1 to 2.
  channel.receive(encode(logLine(2)));
  channel.receive(bytesOf("{}"));
  EXPECT_EQ(channel.decodeFailures(), 2);
  EXPECT_EQ(runSync(incoming.next()), std::nullopt);
}

TEST(SignalingV2DataChannelTest, DestroyingTheChannelEndsAWaitingConsumer) {
  auto channel = std::make_unique<SignalingV2DataChannel>();
  auto incoming = channel->incoming();
  auto& context = testContext();
  // The context is shared between tests, and one that has run out of work stays stopped until
  // restart; poll would then return without starting the coroutine.
  context.restart();
  auto result = asio::co_spawn(context, incoming.next(), asio::use_future);
  context.poll();  // the consumer is now waiting
  channel->receive(encode(logLine(7)));
  context.poll();
  EXPECT_EQ(result.get(), logLine(7));

  auto ended = asio::co_spawn(context, incoming.next(), asio::use_future);
  // The first coroutine's end left the context without work and so stopped it; without this
  // restart the second consumer would not reach its wait before the channel is destroyed.
  context.restart();
  context.poll();
  // The consumer is suspended in next() at this point, so the destructor must wake it with an
  // empty result. Otherwise the future would never become ready.
  channel.reset();
  context.restart();
  context.run();
  EXPECT_EQ(ended.get(), std::nullopt);
}

TEST(SignalingV2DataChannelTest, BothQueuesAreBoundedAndDropTheOldest) {
  // The first limit bounds the outgoing queue and the second the incoming one.
  SignalingV2DataChannel channel(SignalingV2DataChannel::Limits{3, 2});
  for (int n = 1; n <= 5; ++n) channel.send(logLine(n));  // never fails
  EXPECT_EQ(channel.pendingEnvelopes(), (std::vector<Envelope>{logLine(3), logLine(4), logLine(5)}));
  EXPECT_EQ(channel.droppedEnvelopes(), 2);

  auto incoming = channel.incoming();
  for (int n = 10; n <= 13; ++n) channel.receive(encode(logLine(n)));
  // The drop count covers both directions: 2 from sending five into a queue of three, plus 2 from
  // receiving four into a queue of two, where 10 and 11 are lost.
  EXPECT_EQ(channel.droppedEnvelopes(), 4);
  EXPECT_EQ(runSync(incoming.next()), logLine(12));
  EXPECT_EQ(runSync(incoming.next()), logLine(13));
  EXPECT_EQ(channel.decodeFailures(), 0);

  SentLog log;
  channel.attach(log.sender());
  EXPECT_EQ(*log.sent, (std::vector<Envelope>{logLine(3), logLine(4), logLine(5)}));
}

TEST(SignalingV2DataChannelTest, DefaultBounds) {
  SignalingV2DataChannel channel;
  for (int n = 0; n < 1005; ++n) channel.send(logLine(n));
  auto pending = channel.pendingEnvelopes();
  ASSERT_EQ(pending.size(), 1000u);
  EXPECT_EQ(pending.front(), logLine(5));
  for (int n = 0; n < 260; ++n) channel.receive(encode(logLine(n)));
  // Sending overflows by 1005 - 1000 = 5. Receiving 260 into a queue of 256 drops 4, so the oldest
  // one left is number 4.
  EXPECT_EQ(channel.droppedEnvelopes(), 5 + 4);
  EXPECT_EQ(runSync(channel.incoming().next()), logLine(4));
}

}  // namespace
}  // namespace tessaran
