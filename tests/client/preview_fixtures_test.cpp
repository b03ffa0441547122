// The sample values previews and tests answer with.
#include <gtest/gtest.h>

#include "client/client_dependencies.h"
#include "client/preview_fixtures.h"
#include "client/support/api_harness.h"

namespace tessaran {
namespace {

// An empty optional means unknown, which differs from a known false or zero. The first simulator
// is known to be unlocked with no viewers; the second leaves both open.
TEST(PreviewFixtures, DescriptorsSayNoneWhereTheyKnowNothing) {
  const auto& simulators = PreviewFixtures::simulators();
  ASSERT_EQ(simulators.size(), 3u);
  // An empty optional never equals false, so this also proves that a value is present.
  EXPECT_EQ(simulators[0].isLocked, false);
  EXPECT_EQ(simulators[0].viewerCount, 0);
  EXPECT_FALSE(simulators[1].isLocked.has_value());
  EXPECT_FALSE(simulators[1].viewerCount.has_value());
  EXPECT_FALSE(simulators[2].screen.has_value());
  EXPECT_FALSE(PreviewFixtures::iPhoneSETarget().streamable);
  EXPECT_FALSE(PreviewFixtures::iPhoneSETarget().orientation.has_value());
  EXPECT_EQ(PreviewFixtures::deviceToken().size(), 20u);
  EXPECT_EQ(PreviewFixtures::sessionID().size(), 18u);
  EXPECT_EQ(PreviewFixtures::lockToken().size(), 18u);
  EXPECT_EQ(PreviewFixtures::fingerprint(), "sha256/AAAAAAAA");
  EXPECT_EQ(PreviewFixtures::discoveredHosts()[0].id, "MacBook Pro \u2013 Office._tessaran._tcp.local.macbook-pro.local4280");
  EXPECT_EQ(PreviewFixtures::thumbnailData(), (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}));
}

TEST(PreviewFixtures, TheAcknowledgementIsStampedOnEachRead) {
  const auto first = PreviewFixtures::commandAck();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.message, "ok");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The stamp was taken before now was read, and both count milliseconds, so they may be equal but
  // the stamp cannot be later.
  EXPECT_LE(first.ts, now.count());
}

TEST(ClientDependencies, AScopedOverrideLeavesOtherCopiesAlone) {
  auto base = ClientDependencies::preview();
  // Copied before the override is set, so a change that reached shared state would show up in base
  // below.
  auto scoped = base;
  auto stub = HostAPIClient::preview();
  // Replaces a single operation; the others keep their preview answers.
  stub.fetchHostInfo = [](HostRef) -> asio::awaitable<HostInfoV1> { co_return HostInfoV1{.hostId = "stub"}; };
  scoped.setHostAPI(stub);
  testing::APIHarness harness;
  EXPECT_EQ(harness.run(scoped.hostAPI().fetchHostInfo(HostRef{})).hostId, "stub");
  EXPECT_EQ(harness.run(base.hostAPI().fetchHostInfo(HostRef{})).hostId, "preview-host-a");
  // The test set answers without any stubbing, with as many simulators as PreviewFixtures lists.
  EXPECT_EQ(harness.run(ClientDependencies::test().hostAPI().fetchSimulators(HostRef{})).size(), 3u);
}

}  // namespace
}  // namespace tessaran
