// The snapshot stream: order, independence of subscribers, and forgetting
// a subscriber that went away.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "host_app/host_snapshot_stream.h"

namespace tessaran {
namespace {

using Snapshot = HostSnapshotStream::Snapshot;

// Only the display name is filled in, so a test can tell snapshots apart by one string.
Snapshot named(std::string name) {
  Snapshot snapshot;
  snapshot.hostDisplayName = std::move(name);
  return snapshot;
}

// Members are built in the order declared: the strand needs the context's executor, and the stream
// needs the strand.
struct StreamFixture {
  asio::io_context io;
  Strand strand = asio::make_strand(io.get_executor());
  std::shared_ptr<HostSnapshotStream> stream = HostSnapshotStream::create(strand);

  // Runs the subscription's coroutine to its end on the calling thread. The restart clears the
  // stopped state that an earlier poll leaves once it runs out of work. Call it only with a
  // snapshot pending: otherwise the poll returns early and the future blocks.
  std::string next(HostSnapshotStream::Subscription& subscription) {
    auto future = asio::co_spawn(io, subscription.next(), asio::use_future);
    io.restart();
    io.poll();
    return future.get().hostDisplayName;
  }
};

TEST(HostSnapshotStream, EachSubscriberGetsTheCurrentOneThenEveryPublicationInOrder) {
  StreamFixture f;
  auto early = f.stream->subscribe(named("zero"), f.io.get_executor());
  f.stream->publish(named("one"));
  auto late = f.stream->subscribe(named("one"), f.io.get_executor());
  f.stream->publish(named("two"));
  f.stream->publish(named("two"));  // published again unchanged: delivered again
  // The initial "zero" counts too: zero, one, two, two.
  EXPECT_EQ(early.pending(), 4u);
  for (const char* name : {"zero", "one", "two", "two"}) EXPECT_EQ(f.next(early), name);
  for (const char* name : {"one", "two", "two"}) EXPECT_EQ(f.next(late), name);
}

TEST(HostSnapshotStream, ADroppedSubscriberIsForgotten) {
  StreamFixture f;
  auto kept = f.stream->subscribe(named("a"), f.io.get_executor());
  {
    auto dropped = f.stream->subscribe(named("a"), f.io.get_executor());
    EXPECT_EQ(f.stream->subscriberCount(), 2u);
  }
  // A publication before the removal has run skips it and forgets it itself.
  f.stream->publish(named("b"));
  // Checked before any poll, so the publication itself must have dropped the entry.
  EXPECT_EQ(f.stream->subscriberCount(), 1u);
  f.io.poll();
  EXPECT_EQ(f.stream->subscriberCount(), 1u);
  {
    auto dropped = f.stream->subscribe(named("a"), f.io.get_executor());
  }
  // Without this restart, a context stopped by the previous poll would not run the removal.
  f.io.restart();
  f.io.poll();
  EXPECT_EQ(f.stream->subscriberCount(), 1u);
  // Holds its initial "a" and the published "b"; subscribing others added nothing.
  EXPECT_EQ(kept.pending(), 2u);
  HostSnapshotStream::Subscription empty;
  EXPECT_EQ(empty.pending(), 0u);
}

}  // namespace
}  // namespace tessaran
