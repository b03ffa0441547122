/*
 * Tests reading simctl's device list and what is derived from it: the booted devices, their
 * summaries, the state mapping and the readable runtime names. Most of the flow starts from one
 * sample list, grouped by runtime identifier, which is decoded and then queried through
 * bootedDevices and bootedTargetSummaries. The remaining tests feed single devices or bare
 * identifiers, where odd spellings are easier to set out. Decoding is all or nothing, so one
 * malformed device loses the entire list.
 */
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/simctl_device_list.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::DecodingFailureCase;
using testing::decodingFailure;
using testing::expectDecodingFailures;

// Shaped like simctl's own output, extra keys included.
constexpr std::string_view kDeviceList = R"({
  "devices": {
    "com.apple.CoreSimulator.SimRuntime.iOS-18-2": [
      {"state": "Booted", "name": "iPhone 16", "udid": "A1", "isAvailable": true,
       "dataPath": "/x", "deviceTypeIdentifier": "com.apple.CoreSimulator.SimDeviceType.iPhone-16"},
      {"state": "Shutdown", "name": "iPhone SE", "udid": "A2", "isAvailable": true},
      {"state": "BOOTED", "name": "iPad", "udid": "A3", "isAvailable": false,
       "availabilityError": "runtime profile not found"},
      {"state": "Booting", "name": "iPhone 15", "udid": "A4"}
    ],
    "com.apple.CoreSimulator.SimRuntime.watchOS-11-0": [
      {"state": "booted", "name": "Watch", "udid": "B1"},
      {"state": "Creating", "name": "Watch 2", "udid": "B2"}
    ]
  }
})";

// Three of the six devices qualify: "Booted", "BOOTED" and "booted". "Booting" does not, so the
// match is on the full word. A3 is selected although it is marked unavailable, so availability
// plays no part in the choice.
TEST(SimctlDevicesResponse, SelectsBootedDevicesInAnyLetterCase) {
  auto list = json::decodeText<SimctlDevicesResponse>(kDeviceList);
  auto booted = list.bootedDevices();
  // Groups may come in any order; within a group the list order holds.
  std::vector<SimctlBootedDevice> ios, watch;
  // Splitting by runtime first keeps the comparisons below independent of which group comes out
  // first.
  for (const auto& device : booted) {
    (device.runtimeIdentifier.find("iOS") != std::string::npos ? ios : watch).push_back(device);
  }
  EXPECT_EQ(ios, (std::vector<SimctlBootedDevice>{{"A1", "iPhone 16", "com.apple.CoreSimulator.SimRuntime.iOS-18-2"},
                                                  {"A3", "iPad", "com.apple.CoreSimulator.SimRuntime.iOS-18-2"}}));
  EXPECT_EQ(watch, (std::vector<SimctlBootedDevice>{{"B1", "Watch", "com.apple.CoreSimulator.SimRuntime.watchOS-11-0"}}));
  ASSERT_EQ(booted.size(), 3u);
}

TEST(SimctlDevicesResponse, BootedSummariesCarryTheRuntimeDisplayName) {
  auto list = json::decodeText<SimctlDevicesResponse>(kDeviceList);
  auto summaries = list.bootedTargetSummaries();
  auto booted = list.bootedDevices();
  // Must be fatal: the loop uses the same index for both vectors.
  ASSERT_EQ(summaries.size(), booted.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    // Both calls have to walk the groups in the same order, so entry i of one describes the same
    // device as entry i of the other.
    EXPECT_EQ(summaries[i].udid, booted[i].udid);
  }
  auto iPad = std::find_if(summaries.begin(), summaries.end(), [](const auto& s) { return s.udid == "A3"; });
  // Stops the test before the iterator is dereferenced when A3 is not found.
  ASSERT_NE(iPad, summaries.end());
  // The state "BOOTED" has become the enum value and the identifier ending in iOS-18-2 has become
  // "iOS 18.2". This device is booted but unavailable in the sample, and its summary is not
  // streamable.
  EXPECT_EQ(*iPad, (SimulatorTargetSummary{.udid = "A3", .name = "iPad", .runtime = "iOS 18.2",
                                           .state = SimulatorState::booted, .streamable = false}));
}

TEST(SimctlDevicesResponse, EmptyMapHasNoBootedDevices) {
  auto list = json::decodeText<SimctlDevicesResponse>(R"({"devices":{}})");
  EXPECT_TRUE(list.bootedDevices().empty());
  EXPECT_TRUE(list.bootedTargetSummaries().empty());
}

TEST(SimctlDevicesResponse, OneBadDeviceFailsTheWholeList) {
  // Array positions appear in a path as "Index 0", counted within their own runtime group. In the
  // third row the device under r1 is good, yet the list still fails, with a path through r2.
  // "devices" must be an object even when it would be empty, so [] is a type mismatch.
  const DecodingFailureCase cases[] = {
      {"no devices", R"({})", Kind::keyNotFound, {"devices"}},
      {"devices as array", R"({"devices":[]})", Kind::typeMismatch, {"devices"}},
      {"device without udid",
       R"({"devices":{"r1":[{"state":"Booted","name":"a","udid":"1"}],"r2":[{"state":"Booted","name":"b"}]}})",
       Kind::keyNotFound, {"devices", "r2", "Index 0", "udid"}},
      {"null state", R"({"devices":{"r":[{"state":null,"name":"a","udid":"1"}]}})", Kind::valueNotFound,
       {"devices", "r", "Index 0", "state"}},
      {"availability as text", R"({"devices":{"r":[{"state":"Booted","name":"a","udid":"1","isAvailable":"YES"}]}})",
       Kind::typeMismatch, {"devices", "r", "Index 0", "isAvailable"}},
  };
  expectDecodingFailures<SimctlDevicesResponse>(cases);
}

TEST(SimctlDevice, AbsentAvailabilityStaysAbsent) {
  // A null isAvailable is read as absent, not as false, and the encoded text has no such key.
  auto device = json::decodeText<SimctlDevice>(R"({"state":"Shutdown","name":"n","udid":"u","isAvailable":null})");
  EXPECT_EQ(device.isAvailable, std::nullopt);
  EXPECT_EQ(json::encodeText(device), R"({"name":"n","state":"Shutdown","udid":"u"})");
}

TEST(SimctlDevice, StateMapping) {
  struct Case {
    const char* state;
    SimulatorState expected;
  };
  // Letter case is ignored, but the whole text must match: "Booted " with a trailing space is
  // unknown. In-between states such as "Booting" also map to unknown, not to the nearest settled
  // state.
  const Case cases[] = {
      {"Booted", SimulatorState::booted},     {"BOOTED", SimulatorState::booted},
      {"shutdown", SimulatorState::shutdown}, {"Shutdown", SimulatorState::shutdown},
      {"Booting", SimulatorState::unknown},   {"Creating", SimulatorState::unknown},
      {"", SimulatorState::unknown},          {"Booted ", SimulatorState::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ((SimctlDevice{.state = c.state}).simulatorState(), c.expected);
  }
}

TEST(SimctlRuntime, DisplayNameAndVersion) {
  struct Case {
    const char* identifier;
    const char* displayName;
    std::optional<std::string> version;
  };
  // The text after the first "SimRuntime." is split at "-" and empty pieces are dropped; the first
  // piece is the name and the rest are joined with dots. So "tvOS--17--1" gives tvOS, 17, 1 and
  // then "tvOS 17.1". With one piece there is no version. "--" leaves no pieces and is shown as it
  // is. An identifier without the exact marker, such as the lower-case one, is returned unsplit.
  // In the last row the second "SimRuntime." is plain text and ends up in the version.
  const Case cases[] = {
      {"com.apple.CoreSimulator.SimRuntime.iOS-18-2", "iOS 18.2", "18.2"},
      {"com.apple.CoreSimulator.SimRuntime.watchOS-11-0", "watchOS 11.0", "11.0"},
      {"com.apple.CoreSimulator.SimRuntime.xrOS-2-0-1", "xrOS 2.0.1", "2.0.1"},
      {"com.apple.CoreSimulator.SimRuntime.tvOS--17--1", "tvOS 17.1", "17.1"},
      {"com.apple.CoreSimulator.SimRuntime.iOS", "iOS", std::nullopt},
      {"com.apple.CoreSimulator.SimRuntime.", "", std::nullopt},
      {"com.apple.CoreSimulator.SimRuntime.--", "--", std::nullopt},
      {"com.apple.CoreSimulator.SimRuntime.-iOS-18-", "iOS 18", "18"},
      {"iOS 18.2", "iOS 18.2", std::nullopt},
      {"com.apple.coresimulator.simruntime.iOS-18-2", "com.apple.coresimulator.simruntime.iOS-18-2", std::nullopt},
      {"SimRuntime.iOS-1-SimRuntime.x", "iOS 1.SimRuntime.x", "1.SimRuntime.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(SimctlRuntime::displayName(c.identifier), c.displayName);
    EXPECT_EQ(SimctlRuntime::version(c.identifier), c.version);
  }
}

}  // namespace
}  // namespace tessaran
