/*
 * Checks how references to a simulator are written as JSON and read back. SimulatorTransferable
 * carries four texts; SimulatorStreamWindowActivity carries the same four and, optionally, the
 * bytes of an encoded SimulatorInfo. Those bytes matter at two separate points: decoding the
 * window has to undo their base64 form, and simulatorInfo() has to find a descriptor in them.
 * Trouble at the first point is a DecodingError, at the second an empty optional.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/simulator_reference.h"

namespace tessaran {
namespace {

using Kind = json::DecodingError::Case;
using Bytes = std::vector<std::uint8_t>;
using testing::decodingFailure;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The screen and capability values are positional, so reordering the fields of those types can
// change what is built here without a compile error.
SimulatorInfo descriptor() {
  return SimulatorInfo{.udid = "U1", .name = "iPhone 16", .runtime = "iOS 18.2", .osVersion = "18.2",
                       .state = SimulatorState::booted, .isAvailable = true,
                       .screen = SimulatorScreenInfo{402, 874, 3, SimulatorOrientation::portrait},
                       .capabilities = {true, true, "best-effort", true, true}, .viewerCount = 0};
}

TEST(SimulatorReference, ContentTypeIsExportedWithoutParent) {
  const auto& type = simulatorReference();
  EXPECT_EQ(type.identifier, "com.tessaran.simulator-reference");
  EXPECT_TRUE(type.exported);
  EXPECT_FALSE(type.parent.has_value());
  // Addresses are compared, not contents: both accessors must hand out the same object, and a copy
  // with equal fields would fail.
  EXPECT_EQ(&type, &simulatorReference());
  EXPECT_EQ(&SimulatorTransferable::transferRepresentation().contentType, &type);
}

TEST(SimulatorTransferable, TransferRoundTripAndBadDrop) {
  // The arguments are host ID, simulator UDID, host display name and simulator name. The JSON is
  // sorted by key instead, so "Studio Mac", third here, comes out first.
  const SimulatorTransferable reference("H", "U1", "Studio Mac", "iPhone 16");
  const auto& representation = SimulatorTransferable::transferRepresentation();
  auto data = representation.exportData(reference);
  EXPECT_EQ(std::string(data.begin(), data.end()),
            R"({"hostDisplayName":"Studio Mac","hostID":"H","simulatorName":"iPhone 16","simulatorUDID":"U1"})");
  EXPECT_EQ(representation.importData(data), reference);
  EXPECT_THROW(representation.importData(bytesOf("not json")), json::DecodingError);
}

TEST(SimulatorTransferable, MissingDisplayNameFails) {
  // Only hostDisplayName is missing, so the path must name it. Neither type may fall back to an
  // empty name.
  auto error = decodingFailure<SimulatorTransferable>(R"({"hostID":"H","simulatorUDID":"U","simulatorName":"S"})");
  EXPECT_EQ(error.errorCase(), Kind::keyNotFound);
  EXPECT_EQ(error.codingPath(), json::CodingPath{"hostDisplayName"});
  EXPECT_EQ(decodingFailure<SimulatorStreamWindowActivity>(R"({"hostID":"H","simulatorUDID":"U","simulatorName":"S"})")
                .codingPath(),
            json::CodingPath{"hostDisplayName"});
}

TEST(SimulatorTransferable, EqualityAndHashCoverEveryText) {
  const SimulatorTransferable base("H", "U", "D", "S");
  // Two values built separately collapse into one entry only when both equality and hash treat
  // them as the same.
  std::unordered_set<SimulatorTransferable> set{base, SimulatorTransferable("H", "U", "D", "S")};
  EXPECT_EQ(set.size(), 1u);
  // Each variant changes the letter case of one argument, so a comparison that skipped a text or
  // ignored case would find an equal pair.
  for (const auto& changed : {SimulatorTransferable("h", "U", "D", "S"), SimulatorTransferable("H", "u", "D", "S"),
                              SimulatorTransferable("H", "U", "d", "S"), SimulatorTransferable("H", "U", "D", "s")}) {
    EXPECT_NE(base, changed);
  }
}

TEST(SimulatorStreamWindowActivity, AbsentDataIsLeftOutAndGivesNoDescriptor) {
  const SimulatorStreamWindowActivity window("H", "U1", "Mac", "iPhone", std::nullopt);
  auto text = json::encodeText(window);
  EXPECT_EQ(text.find("simulatorData"), std::string::npos);
  EXPECT_EQ(json::decodeText<SimulatorStreamWindowActivity>(text), window);
  EXPECT_FALSE(window.simulatorInfo().has_value());
  // An explicit null has to read like a missing key, although the encoder leaves the key out.
  EXPECT_EQ(json::decodeText<SimulatorStreamWindowActivity>(
                R"({"hostID":"H","simulatorUDID":"U1","hostDisplayName":"Mac","simulatorName":"iPhone","simulatorData":null})"),
            window);
}

TEST(SimulatorStreamWindowActivity, CarriedDescriptorRoundTrips) {
  const auto info = descriptor();
  const auto data = bytesOf(json::encodeText(info));
  const SimulatorStreamWindowActivity window("H", "U1", "Mac", "iPhone 16", data);
  // Comparing the optional with a plain value also fails when it is empty, so presence needs no
  // check of its own.
  EXPECT_EQ(window.simulatorInfo(), info);

  // The bytes travel as base64 text and come back unchanged.
  auto encoded = json::encode(window);
  ASSERT_TRUE(encoded["simulatorData"].is_string());
  auto decoded = json::decode<SimulatorStreamWindowActivity>(encoded);
  EXPECT_EQ(decoded, window);
  EXPECT_EQ(decoded.simulatorInfo(), info);
}

// The constructor takes any bytes. The cases stop at different depths: nothing to parse, no JSON,
// an object that lacks a member, and valid JSON of the wrong kind.
TEST(SimulatorStreamWindowActivity, BytesThatAreNoDescriptorGiveNothing) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty bytes", {}},
      {"not JSON", bytesOf("\x01\x02garbage")},
      {"descriptor without capabilities",
       bytesOf(R"({"udid":"U","name":"N","runtime":"R","state":"booted","isAvailable":true})")},
      {"a list, not an object", bytesOf("[]")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(SimulatorStreamWindowActivity("H", "U", "D", "S", c.data).simulatorInfo().has_value()) << c.name;
  }
}

TEST(SimulatorStreamWindowActivity, AbsentAndEmptyDataDiffer) {
  const SimulatorStreamWindowActivity absent("H", "U", "D", "S", std::nullopt);
  const SimulatorStreamWindowActivity empty("H", "U", "D", "S", Bytes{});
  EXPECT_NE(absent, empty);
  // Presence itself has to enter the hash: if absent data hashed like an empty byte list, these
  // two would collide.
  EXPECT_NE(std::hash<SimulatorStreamWindowActivity>{}(absent), std::hash<SimulatorStreamWindowActivity>{}(empty));
  EXPECT_EQ(json::decode<SimulatorStreamWindowActivity>(json::encode(empty)), empty);
}

// An asterisk is outside the base64 alphabet, so the whole window fails to decode instead of
// arriving with its data absent.
TEST(SimulatorStreamWindowActivity, DataThatIsNotBase64Fails) {
  auto error = decodingFailure<SimulatorStreamWindowActivity>(
      R"({"hostID":"H","simulatorUDID":"U","hostDisplayName":"D","simulatorName":"S","simulatorData":"***"})");
  EXPECT_EQ(error.errorCase(), Kind::dataCorrupted);
  EXPECT_EQ(error.codingPath(), json::CodingPath{"simulatorData"});
}

}  // namespace
}  // namespace tessaran
