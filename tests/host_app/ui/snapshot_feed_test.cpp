#include "host_app/ui/snapshot_feed.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "offscreen_application.h"

namespace tessaran {
namespace {

// The process's one application, whichever test makes it first: a plain
// QCoreApplication made here would leave the windows of later tests no screen.
void ensureApplication() { testing::useOffscreenApplication(); }

HostRuntimeValues::Snapshot withCode(int code) {
  HostRuntimeValues::Snapshot snapshot;
  snapshot.pairingCode = std::to_string(code);
  return snapshot;
}

TEST(SnapshotFeed, DeliversOnTheReceiversThreadAndOnlyTheNewest) {
  ensureApplication();
  QObject receiver;
  std::vector<std::string> applied;
  std::vector<std::thread::id> threads;
  SnapshotFeed feed(&receiver, [&](const HostRuntimeValues::Snapshot& snapshot) {
    applied.push_back(*snapshot.pairingCode);
    threads.push_back(std::this_thread::get_id());
  });
  std::thread producer([&] {
    for (int code = 1; code <= 1000; ++code) feed.post(withCode(code));
  });
  producer.join();
  QCoreApplication::processEvents();
  // However many arrived meanwhile, the main thread sees the last one once.
  ASSERT_EQ(applied, std::vector<std::string>{"1000"});
  EXPECT_EQ(threads.front(), std::this_thread::get_id());

  feed.post(withCode(7));
  QCoreApplication::processEvents();
  EXPECT_EQ(applied.back(), "7");
}

TEST(SnapshotFeed, NothingArrivesAfterClose) {
  ensureApplication();
  QObject receiver;
  int applied = 0;
  SnapshotFeed feed(&receiver, [&](const HostRuntimeValues::Snapshot&) { ++applied; });
  feed.post(withCode(1));
  feed.close();
  feed.post(withCode(2));
  QCoreApplication::processEvents();
  EXPECT_EQ(applied, 0);
}

TEST(SnapshotFeed, AQueuedDeliveryOutlivingTheFeedDoesNothing) {
  ensureApplication();
  QObject receiver;
  int applied = 0;
  {
    SnapshotFeed feed(&receiver, [&](const HostRuntimeValues::Snapshot&) { ++applied; });
    feed.post(withCode(1));
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(applied, 0);
}

}  // namespace
}  // namespace tessaran
