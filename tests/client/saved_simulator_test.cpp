/*
 * Checks the two saved forms of a simulator, pinned and recent. Each copies a few descriptor
 * values into plain fields and also keeps the whole descriptor as optional JSON bytes, from which
 * simulatorInfo() is decoded. The tests show that the two copies go separate ways after creation:
 * damaged bytes lose the descriptor but not the plain fields, and changed plain fields do not
 * reach the bytes. They also cover the joined id, identity comparison, change announcements and
 * the schemas.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "client/saved_simulator.h"

namespace tessaran {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Date kNow = Date(std::chrono::seconds(1'800'000'000));

// Calls with the same udid give equal descriptors, so records built from separate calls hold the
// same values.
SimulatorInfo bootedDescriptor(std::string udid = "UDID-1") {
  return SimulatorInfo{.udid = std::move(udid), .name = "iPhone 16", .runtime = "iOS 18.2", .osVersion = "18.2",
                       .state = SimulatorState::booted, .isAvailable = true,
                       .screen = SimulatorScreenInfo{402, 874, 3, SimulatorOrientation::portrait},
                       .capabilities = {true, true, "best-effort", true, true}, .lockOwner = "phone"};
}

// Keeps the order of the attributes, because the schema test compares positions as well as names.
std::vector<std::string_view> attributeNames(const EntityDescription& entity) {
  std::vector<std::string_view> names;
  for (const auto& attribute : entity.attributes) names.push_back(attribute.name);
  return names;
}

TEST(SavedSimulator, IdJoinsHostIdAndUdid) {
  PinnedSimulator pinned("H", "Mac", bootedDescriptor("U"), kNow, 0);
  RecentSimulator recent("H", "Mac", bootedDescriptor("U"), kNow);
  EXPECT_EQ(pinned.id(), "H::U");
  EXPECT_EQ(PinnedSimulator::makeID("H", "U"), "H::U");
  // Both kinds build the id in the same way, so one simulator on one host has the same id whether
  // it is pinned or recent.
  EXPECT_EQ(recent.id(), pinned.id());

  // Nothing escapes "::": these two pairs give one id.
  EXPECT_EQ(PinnedSimulator::makeID("A::B", "C"), PinnedSimulator::makeID("A", "B::C"));
}

TEST(SavedSimulator, CreationCopiesTheDescriptor) {
  const auto info = bootedDescriptor();
  PinnedSimulator pinned("H", "Studio Mac", info, kNow, -3);
  EXPECT_EQ(pinned.hostID(), "H");
  EXPECT_EQ(pinned.hostDisplayName(), "Studio Mac");
  EXPECT_EQ(pinned.simulatorUDID(), "UDID-1");
  EXPECT_EQ(pinned.simulatorName(), "iPhone 16");
  EXPECT_EQ(pinned.simulatorRuntime(), "iOS 18.2");
  EXPECT_EQ(pinned.pinnedAt(), kNow);
  EXPECT_EQ(pinned.sortOrder(), -3);
  // The descriptor has been through JSON and back, so a field that takes part in its equality but
  // was lost in encoding would show up here.
  EXPECT_EQ(pinned.simulatorInfo(), info);

  RecentSimulator recent("H", "Studio Mac", info, kNow);
  EXPECT_EQ(recent.lastOpened(), kNow);
  EXPECT_EQ(recent.simulatorInfo(), info);
}

TEST(SavedSimulator, UnencodableDescriptorLeavesDataAbsent) {
  auto info = bootedDescriptor();
  // JSON has no way to write NaN, so the whole descriptor fails to encode. The constructor must
  // still succeed, with the plain fields filled.
  info.screen->scale = std::nan("");
  RecentSimulator recent("H", "Mac", info, kNow);
  EXPECT_FALSE(recent.simulatorData().has_value());
  EXPECT_FALSE(recent.simulatorInfo().has_value());
  EXPECT_EQ(recent.simulatorName(), "iPhone 16");
}

TEST(SavedSimulator, BadOrAbsentDataGivesNoDescriptorButKeepsPlainFields) {
  PinnedSimulator pinned("H", "Mac", bootedDescriptor(), kNow, 1);
  // In turn: no data, zero bytes, and "{}", which is valid JSON but lacks the descriptor's fields.
  for (const auto& data : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{}),
                           std::optional<Bytes>(Bytes{'{', '}'})}) {
    pinned.setSimulatorData(data);
    EXPECT_FALSE(pinned.simulatorInfo().has_value());
    EXPECT_EQ(pinned.simulatorName(), "iPhone 16");
    EXPECT_EQ(pinned.id(), "H::UDID-1");
  }
}

TEST(SavedSimulator, PlainCopiesAndJsonCopyAreIndependent) {
  PinnedSimulator pinned("H", "Mac", bootedDescriptor(), kNow, 1);
  pinned.setSimulatorName("Renamed");
  pinned.setSimulatorUDID("OTHER");
  EXPECT_EQ(pinned.simulatorInfo()->name, "iPhone 16");
  // The id is fixed at creation. Setting another udid afterwards does not rebuild it, so the id
  // and simulatorUDID() can disagree.
  EXPECT_EQ(pinned.id(), "H::UDID-1");
}

TEST(SavedSimulator, RecordsCompareByIdentity) {
  PinnedSimulator first("H", "Mac", bootedDescriptor(), kNow, 1);
  // Built from the same values as the first, so only identity can tell the two apart.
  PinnedSimulator second("H", "Mac", bootedDescriptor(), kNow, 1);
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(first == first);
}

TEST(SavedSimulator, SettersAnnounceTheirProperty) {
  PinnedSimulator pinned("H", "Mac", bootedDescriptor(), kNow, 1);
  std::vector<std::string> announced;
  auto subscription = pinned.observationRegistrar().observe(
      [&](std::string_view property) { announced.emplace_back(property); });
  pinned.setSortOrder(2);
  pinned.setHostDisplayName("Desk");
  // This is the date the record already has: a setter announces its property even when the value
  // stays the same.
  pinned.setPinnedAt(kNow);
  EXPECT_THAT(announced, ::testing::ElementsAre("sortOrder", "hostDisplayName", "pinnedAt"));
}

// The two schemas agree up to simulatorData and differ after it: a pinned record ends with its
// date and sort order, a recent one with the time it was last opened.
TEST(SavedSimulator, SchemasListTheirAttributesInOrder) {
  EXPECT_EQ(PinnedSimulator::entity().name, "PinnedSimulator");
  EXPECT_THAT(attributeNames(PinnedSimulator::entity()),
              ::testing::ElementsAre("id", "hostID", "hostDisplayName", "simulatorUDID", "simulatorName",
                                     "simulatorRuntime", "simulatorData", "pinnedAt", "sortOrder"));
  EXPECT_EQ(RecentSimulator::entity().name, "RecentSimulator");
  EXPECT_THAT(attributeNames(RecentSimulator::entity()),
              ::testing::ElementsAre("id", "hostID", "hostDisplayName", "simulatorUDID", "simulatorName",
                                     "simulatorRuntime", "simulatorData", "lastOpened"));
}

}  // namespace
}  // namespace tessaran
