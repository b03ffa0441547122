/*
 * Fans one immutable snapshot out to its readers through a mutex-guarded deque per subscription,
 * with a one-slot channel beside it that only wakes a sleeping reader. subscribe() and publish()
 * fill the deque first and ring second; next() looks in the deque first and sleeps second, so a
 * ring that falls between the two waits in the slot. The stream holds each queue strongly and a
 * subscription holds the stream weakly, so ending one means a flag on the queue plus an erase
 * posted to the strand.
 */
#include "host_app/host_snapshot_stream.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <vector>


namespace tessaran {

struct HostSnapshotStream::Subscription::Queue {
  // The single slot keeps a ring for a reader that is not waiting yet; without it try_send would
  // fail and the reader could sleep beside a filled deque.
  explicit Queue(asio::any_io_executor executor) : doorbell(std::move(executor), 1) {}

  // Rings once for any number of snapshots queued since the last wait.
  void ring() { doorbell.try_send(asio::error_code(), true); }

  mutable std::mutex mutex;
  // Shared between the queues of one publication; each subscriber copies its own out.
  std::deque<std::shared_ptr<const Snapshot>> items;
  bool terminated = false;
  // (A payload beside the error code: asio 1.22 cannot tell void(error_code) apart.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> doorbell;
};

HostSnapshotStream::Subscription::Subscription(std::shared_ptr<Queue> queue, std::weak_ptr<HostSnapshotStream> stream,
                                               std::string id)
    : queue_(std::move(queue)), stream_(std::move(stream)), id_(std::move(id)) {}

// The moved-from side is left with a null queue_, so its destructor's release() returns at once
// and the subscription is not ended twice.
HostSnapshotStream::Subscription::Subscription(Subscription&& other) noexcept
    : queue_(std::move(other.queue_)), stream_(std::move(other.stream_)), id_(std::move(other.id_)) {}

HostSnapshotStream::Subscription& HostSnapshotStream::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    stream_ = std::move(other.stream_);
    id_ = std::move(other.id_);
  }
  return *this;
}

HostSnapshotStream::Subscription::~Subscription() { release(); }

void HostSnapshotStream::Subscription::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->terminated = true;
    queue_->items.clear();
  }
  // The handler owns the stream until it has run and carries its own copy of the id, because this
  // subscription may be gone by then.
  if (auto stream = stream_.lock()) {
    asio::post(stream->strand_, [stream, id = id_] { stream->continuations_.erase(id); });
  }
  queue_.reset();
}

asio::awaitable<HostSnapshotStream::Snapshot> HostSnapshotStream::Subscription::next() {
  auto queue = queue_;
  if (!queue) throw std::logic_error("the subscription has ended");
  // A ring can outlive its items: with two snapshots queued behind one ring, two calls read them
  // without touching the doorbell, and the third takes the stale ring, finds nothing and waits
  // again.
  for (;;) {
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->items.empty()) {
        std::shared_ptr<const Snapshot> snapshot = std::move(queue->items.front());
        queue->items.pop_front();
        co_return *snapshot;
      }
    }
    co_await queue->doorbell.async_receive(asio::use_awaitable);
  }
}

std::size_t HostSnapshotStream::Subscription::pending() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mutex);
  return queue_->items.size();
}

std::shared_ptr<HostSnapshotStream> HostSnapshotStream::create(Strand strand) {
  return std::shared_ptr<HostSnapshotStream>(new HostSnapshotStream(std::move(strand)));
}

HostSnapshotStream::Subscription HostSnapshotStream::subscribe(const Snapshot& current,
                                                               asio::any_io_executor subscriberExecutor) {
  auto queue = std::make_shared<Subscription::Queue>(std::move(subscriberExecutor));
  {
    std::lock_guard lock(queue->mutex);
    queue->items.push_back(std::make_shared<const Snapshot>(current));
  }
  queue->ring();
  std::string id = std::to_string(++nextSubscriptionID_);
  continuations_[id] = queue;
  return Subscription(queue, weak_from_this(), std::move(id));
}

void HostSnapshotStream::publish(const Snapshot& snapshot) {
  if (continuations_.empty()) return;
  auto shared = std::make_shared<const Snapshot>(snapshot);
  std::vector<std::string> terminated;
  for (auto& [id, queue] : continuations_) {
    {
      std::lock_guard lock(queue->mutex);
      if (queue->terminated) {
        terminated.push_back(id);
        continue;
      }
      queue->items.push_back(shared);
    }
    queue->ring();
  }
  // Erased only now, because removing the current entry inside the loop would invalidate the
  // iterator it advances.
  for (const auto& id : terminated) continuations_.erase(id);
}

}  // namespace tessaran
