// snapshot_feed.h: hands runtime snapshots from the host's threads to the
// main (GUI) thread.
//
// post() may be called from any thread; the newest snapshot waits in one slot
// and a single queued call delivers it to `apply` on the receiver's thread.
// Snapshots that arrive while one is waiting replace it: the views only ever
// show the latest, so the slot never grows, however slow the main thread is.
//
//   SnapshotFeed feed(&viewModel, [&](const Snapshot& s) { viewModel.setSnapshot(s); });
//   feed.post(snapshot);   // from the runtime's subscription
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host_app/host_runtime_values.h"

namespace tessaran {

class SnapshotFeed {
 public:
  using Snapshot = HostRuntimeValues::Snapshot;

  SnapshotFeed(QObject* receiver, std::function<void(const Snapshot&)> apply);
  SnapshotFeed(const SnapshotFeed&) = delete;
  SnapshotFeed& operator=(const SnapshotFeed&) = delete;

  void post(Snapshot snapshot);
  // Main thread, before the receiver goes: later posts do nothing.
  void close();

 private:
  struct Slot {
    std::function<void(const Snapshot&)> apply;
    std::mutex mutex;
    std::optional<Snapshot> pending;
    bool closed = false;
    // Taken out under the lock and applied outside it.
    Snapshot delivering;
  };
  static void deliver(Slot& slot);

  QObject* receiver_;
  // Shared with the queued calls, so a call that runs after the feed is gone does nothing.
  std::shared_ptr<Slot> slot_;
};

}  // namespace tessaran
