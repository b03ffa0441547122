#include "host_app/ui/snapshot_feed.h"

#include <QMetaObject>

namespace tessaran {

SnapshotFeed::SnapshotFeed(QObject* receiver, std::function<void(const Snapshot&)> apply)
    : receiver_(receiver), slot_(std::make_shared<Slot>()) {
  slot_->apply = std::move(apply);
}

void SnapshotFeed::post(Snapshot snapshot) {
  std::lock_guard lock(slot_->mutex);
  if (slot_->closed) return;
  const bool queued = slot_->pending.has_value();
  slot_->pending = std::move(snapshot);
  if (queued) return;
  // Under the lock, so close() cannot let the receiver go meanwhile. Runs on
  // the receiver's thread; dropped with the receiver.
  QMetaObject::invokeMethod(
      receiver_,
      [weak = std::weak_ptr<Slot>(slot_)] {
        if (auto slot = weak.lock()) deliver(*slot);
      },
      Qt::QueuedConnection);
}

void SnapshotFeed::close() {
  std::lock_guard lock(slot_->mutex);
  slot_->closed = true;
  slot_->pending.reset();
}

void SnapshotFeed::deliver(Slot& slot) {
  {
    std::lock_guard lock(slot.mutex);
    if (slot.closed || !slot.pending) return;
    std::swap(slot.delivering, *slot.pending);
    slot.pending.reset();
  }
  slot.apply(slot.delivering);
}

}  // namespace tessaran
