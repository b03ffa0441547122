// input_payloads.h: payloads of the input commands (touches, pointer, keys,
// rotation, raw multi-touch) and the enumerations they use.
//
// Positions are fractions (0...1) of the simulator screen; the records neither
// check nor clamp them. Each record encodes to, and decodes from, the JSON
// object under a command envelope's "payload" member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"

namespace tessaran {

enum class SimulatorOrientation { portrait, landscapeLeft, landscapeRight, portraitUpsideDown };
template <>
struct RawEnumTable<SimulatorOrientation> {
  static constexpr std::array entries{
      RawCase{SimulatorOrientation::portrait, "portrait"},
      RawCase{SimulatorOrientation::landscapeLeft, "landscapeLeft"},
      RawCase{SimulatorOrientation::landscapeRight, "landscapeRight"},
      RawCase{SimulatorOrientation::portraitUpsideDown, "portraitUpsideDown"},
  };
};

struct TouchEvent {
  // The numeric value of each case is its code in the binary touch frame.
  enum class Phase : std::uint8_t { began = 0, moved = 1, stationary = 2, ended = 3, cancelled = 4 };
  enum class Kind : std::uint8_t { direct = 0, pencil = 1, indirect = 2 };

  std::int64_t id = 0;
  Phase phase = Phase::began;
  double x = 0;
  double y = 0;
  std::optional<double> force;
  Kind kind = Kind::direct;
  double timestampMs = 0;

  bool operator==(const TouchEvent&) const = default;
  static TouchEvent decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

template <>
struct RawEnumTable<TouchEvent::Phase> {
  static constexpr std::array entries{
      RawCase{TouchEvent::Phase::began, "began"},       RawCase{TouchEvent::Phase::moved, "moved"},
      RawCase{TouchEvent::Phase::stationary, "stationary"}, RawCase{TouchEvent::Phase::ended, "ended"},
      RawCase{TouchEvent::Phase::cancelled, "cancelled"},
  };
};
template <>
struct RawEnumTable<TouchEvent::Kind> {
  static constexpr std::array entries{
      RawCase{TouchEvent::Kind::direct, "direct"},
      RawCase{TouchEvent::Kind::pencil, "pencil"},
      RawCase{TouchEvent::Kind::indirect, "indirect"},
  };
};

struct TapPayload {
  double x = 0;
  double y = 0;
  bool operator==(const TapPayload&) const = default;
  static TapPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PressPayload {
  double x = 0;
  double y = 0;
  std::int64_t durationMs = 0;
  bool operator==(const PressPayload&) const = default;
  static PressPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// Drag and swipe share a shape but stay distinct types: the command type
// tells them apart.
struct DragPayload {
  double fromX = 0;
  double fromY = 0;
  double toX = 0;
  double toY = 0;
  std::int64_t durationMs = 0;
  bool operator==(const DragPayload&) const = default;
  static DragPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SwipePayload {
  double fromX = 0;
  double fromY = 0;
  double toX = 0;
  double toY = 0;
  std::int64_t durationMs = 0;
  bool operator==(const SwipePayload&) const = default;
  static SwipePayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct TextPayload {
  std::string text;
  bool operator==(const TextPayload&) const = default;
  static TextPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct KeyPayload {
  std::int64_t keyCode = 0;
  std::int64_t modifiers = 0;
  bool operator==(const KeyPayload&) const = default;
  static KeyPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct RotatePayload {
  SimulatorOrientation orientation = SimulatorOrientation::portrait;
  bool operator==(const RotatePayload&) const = default;
  static RotatePayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct MultiTouchPayload {
  std::vector<TouchEvent> events;
  std::uint64_t frameSeq = 0;
  bool operator==(const MultiTouchPayload&) const = default;
  static MultiTouchPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PointerPayload {
  double x = 0;
  double y = 0;
  std::uint64_t frameSeq = 0;
  bool operator==(const PointerPayload&) const = default;
  static PointerPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PointerScrollPayload {
  double x = 0;
  double y = 0;
  double deltaX = 0;
  double deltaY = 0;
  TouchEvent::Phase phase = TouchEvent::Phase::began;
  bool operator==(const PointerScrollPayload&) const = default;
  static PointerScrollPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// The payload of the commands that carry nothing: written as {}, and read
// from any JSON value without looking at it.
struct EmptyPayload {
  bool operator==(const EmptyPayload&) const = default;
  static EmptyPayload decode(const json::JsonReader&) { return {}; }
  void encode(json::JsonWriter&) const {}
};

}  // namespace tessaran
