// host_snapshot_stream.h: how the runtime's snapshots reach their
// subscribers (every window, the menu-bar extra, the console).
//
// Each subscription has its own unbounded queue: publish() copies the
// snapshot once, puts that copy into every live queue and never waits for a
// subscriber; a subscriber reads its queue in order on its own executor with
// next(), which hands it its own copy. A new
// subscription starts with the snapshot it is given. Dropping a subscription
// marks its queue ended; the stream forgets it on its strand soon after, or at
// the next publication that meets it, whichever comes first.
//
// subscribe() and publish() run on the stream's strand (the runtime's);
// Subscription::next() on any executor. Each queue is guarded by its own
// mutex, held only to push or pop.
//
//   auto stream = HostSnapshotStream::create(strand);
//   auto updates = stream->subscribe(current, subscriberExecutor);   // on the strand
//   stream->publish(snapshot);                                        // on the strand
//   HostRuntimeValues::Snapshot next = co_await updates.next();       // anywhere
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/async/strand_actor.h"
#include "host_app/host_runtime_values.h"

namespace tessaran {

class HostSnapshotStream : public std::enable_shared_from_this<HostSnapshotStream> {
 public:
  using Snapshot = HostRuntimeValues::Snapshot;

  // One subscriber's end. Move-only; destroying it unsubscribes.
  class Subscription {
   public:
    // Subscribed to nothing; next() on it throws std::logic_error.
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

    // The next snapshot in order, waiting for a publication when none is queued.
    asio::awaitable<Snapshot> next();
    // How many snapshots wait unread.
    std::size_t pending() const;

   private:
    friend class HostSnapshotStream;
    struct Queue;
    Subscription(std::shared_ptr<Queue> queue, std::weak_ptr<HostSnapshotStream> stream, std::string id);
    void release();

    std::shared_ptr<Queue> queue_;
    std::weak_ptr<HostSnapshotStream> stream_;
    std::string id_;
  };

  static std::shared_ptr<HostSnapshotStream> create(Strand strand);

  // Strand only, below.
  Subscription subscribe(const Snapshot& current, asio::any_io_executor subscriberExecutor);
  void publish(const Snapshot& snapshot);
  std::size_t subscriberCount() const { return continuations_.size(); }

 private:
  explicit HostSnapshotStream(Strand strand) : strand_(std::move(strand)) {}

  Strand strand_;
  std::map<std::string, std::shared_ptr<Subscription::Queue>> continuations_;  // strand_ only
  // A subscription's key needs only to differ from the others of this
  // stream: counted, not drawn, so that the console's subscription, made
  // before the host's start, does not make the process set up its random
  // generator ahead of the port.
  std::uint64_t nextSubscriptionID_ = 0;  // strand_ only
};

}  // namespace tessaran
