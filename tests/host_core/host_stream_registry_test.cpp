/*
 * Checks the registry that keeps track of which device watches which simulator. Streams are
 * registered with a simulator, a kind and a device token, then counted per simulator and removed
 * by id, by simulator, by device or by both. The calls are asynchronous, so each is run to its end
 * with runSync before the next, and the clock is a fixture field, which makes creation times
 * exact.
 */
#include "host_core/host_stream_registry.h"

#include <gtest/gtest.h>

#include "support/run_sync.h"

namespace tessaran {
namespace {

using testing::runSync;
using testing::testContext;

class StreamRegistry : public ::testing::Test {
 protected:
  Date now = Date(std::chrono::seconds(1'800'000'000));
  // The clock reads the field at each call, so the registry must not be used after the fixture is
  // gone.
  std::shared_ptr<HostStreamRegistry> registry = HostStreamRegistry::create(testContext().get_executor(), [this] { return now; });

  using Counts = std::map<std::string, std::size_t>;
};

TEST_F(StreamRegistry, CountsViewersPerSimulator) {
  auto first = runSync(registry->registerStream("SIM", "webrtc", "dev-a"));
  auto second = runSync(registry->registerStream("SIM", "webrtc", "dev-b"));
  EXPECT_NE(first.id, second.id);
  // 36 characters is the length of a UUID in text form.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.createdAt, now);
  EXPECT_EQ(runSync(registry->viewerCounts()), (Counts{{"SIM", 2}}));
  EXPECT_EQ(runSync(registry->stream(first.id)), first);

  EXPECT_TRUE(runSync(registry->unregister(first.id)));
  EXPECT_FALSE(runSync(registry->unregister(first.id)));  // already gone
  EXPECT_FALSE(runSync(registry->unregister("never-registered")));
  EXPECT_EQ(runSync(registry->viewerCount("SIM")), 1u);
  EXPECT_EQ(runSync(registry->removeStream(second.id)), second);
  // A simulator whose last viewer left drops out of the map; it does not stay with a count of 0.
  EXPECT_TRUE(runSync(registry->viewerCounts()).empty());
  EXPECT_TRUE(runSync(registry->activeUDIDs()).empty());
  EXPECT_EQ(runSync(registry->viewerCount("SIM")), 0u);
}

TEST_F(StreamRegistry, RemovesByDeviceBySimulatorAndByBoth) {
  for (auto udid : {"A", "B", "C"}) runSync(registry->registerStream(udid, "webrtc", "dev-a"));
  runSync(registry->registerStream("A", "webrtc", "dev-b"));
  runSync(registry->registerStream("B", "webrtc", "dev-b"));

  EXPECT_EQ(runSync(registry->removeStreams("A", "dev-b")).size(), 1u);  // dev-a's stream of A stays
  EXPECT_EQ(runSync(registry->viewerCounts()), (Counts{{"A", 1}, {"B", 2}, {"C", 1}}));

  // Takes one stream each from A, B and C, which leaves just dev-b's stream of B.
  auto removed = runSync(registry->removeStreamsOfDevice("dev-a"));
  EXPECT_EQ(removed.size(), 3u);
  for (const auto& stream : removed) EXPECT_EQ(stream.deviceToken, "dev-a");
  EXPECT_EQ(runSync(registry->viewerCounts()), (Counts{{"B", 1}}));

  EXPECT_EQ(runSync(registry->removeStreams(std::string("B"))).size(), 1u);
  EXPECT_TRUE(runSync(registry->removeStreams(std::string("B"))).empty());
  EXPECT_TRUE(runSync(registry->allStreams()).empty());
}

}  // namespace
}  // namespace tessaran
