// signaling_v2.h: the adaptation messages a viewer and the host exchange on
// the "tessaran.adaptive_v2" data channel.
//
// One data-channel message carries one envelope as compact JSON with sorted
// keys: {"<case>":{"_0":{<payload fields>}}}. Decoding is strict: exactly one
// known case key (else typeMismatch "Invalid number of keys found, expected
// one."), every field present and of its type, never a partial envelope.
// Unknown keys are passed over. Encoding fails only for a non-finite
// `confidence` or `magnitude` (json::EncodingError).
//
//   auto bytes = SignalingV2::encode(SignalingV2::Envelope{target});
//   auto envelope = SignalingV2::decode(bytes);          // throws json::DecodingError
//   if (auto* t = envelope.as<SignalingV2::AdaptiveTarget>()) ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"
#include "models/content_mode.h"

namespace tessaran {

namespace SignalingV2 {

enum class LayerPreference { low, mid, high };
using ContentMode = tessaran::ContentMode;
enum class NetworkClass { lan, wan, cellular };
enum class EncoderEventKind { keyframeSent, encoderReset, layerChange };
enum class RendererFeedbackKind { vsyncMissBurst, decodeUnderrun, jitterSpike };

struct AdaptiveTarget {
  std::int64_t bitrateBps = 0;
  std::int64_t fps = 0;
  std::int64_t maxDimension = 0;
  std::int64_t qpCap = 0;
  LayerPreference layerPreference = LayerPreference::mid;
  bool operator==(const AdaptiveTarget&) const = default;
  static AdaptiveTarget decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct ContentState {
  ContentMode mode = ContentMode::staticContent;
  double confidence = 0;
  std::int64_t timestamp = 0;
  bool operator==(const ContentState&) const = default;
  static ContentState decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct TelemetryProbe {
  std::int64_t originTimestamp = 0;
  std::optional<std::int64_t> echoTimestamp;
  bool operator==(const TelemetryProbe&) const = default;
  static TelemetryProbe decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct EncoderEvent {
  EncoderEventKind kind = EncoderEventKind::keyframeSent;
  std::int64_t timestamp = 0;
  bool operator==(const EncoderEvent&) const = default;
  static EncoderEvent decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct RendererFeedback {
  RendererFeedbackKind kind = RendererFeedbackKind::vsyncMissBurst;
  double magnitude = 0;
  std::int64_t timestamp = 0;
  bool operator==(const RendererFeedback&) const = default;
  static RendererFeedback decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct TelemetryDumpChunk {
  std::string sessionID;
  std::string kind;
  std::int64_t chunkIndex = 0;
  bool isFinal = false;
  std::vector<std::uint8_t> csvData;
  bool operator==(const TelemetryDumpChunk&) const = default;
  static TelemetryDumpChunk decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct LogLineFrame {
  std::int64_t timestamp = 0;  // milliseconds since 1970
  std::string line;
  bool operator==(const LogLineFrame&) const = default;
  static LogLineFrame decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

class Envelope {
 public:
  enum class Case { adaptiveTarget, contentState, telemetryProbe, encoderEvent, rendererFeedback, telemetryDump, logLine };
  // Alternatives in the order of Case.
  using Value = std::variant<AdaptiveTarget, ContentState, TelemetryProbe, EncoderEvent, RendererFeedback,
                             TelemetryDumpChunk, LogLineFrame>;

  template <class T>
    requires std::is_constructible_v<Value, T>
  Envelope(T payload) : value_(std::move(payload)) {}  // NOLINT(google-explicit-constructor)

  Case which() const noexcept { return static_cast<Case>(value_.index()); }
  const Value& value() const noexcept { return value_; }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value_);
  }
  bool operator==(const Envelope&) const = default;

 private:
  Value value_;
};

// The wire name of each case, in the order of Envelope::Case.
inline constexpr std::array<std::string_view, 7> caseNames{"adaptiveTarget", "contentState",     "telemetryProbe",
                                                           "encoderEvent",   "rendererFeedback", "telemetryDump",
                                                           "logLine"};

inline constexpr std::string_view invalidKeyCountDescription = "Invalid number of keys found, expected one.";

// Throws json::EncodingError for a non-finite number.
std::vector<std::uint8_t> encode(const Envelope& envelope);
// Throws json::DecodingError; the case-count failure is a typeMismatch whose
// detail() is invalidKeyCountDescription.
Envelope decode(std::span<const std::uint8_t> bytes);

}  // namespace SignalingV2

template <>
struct RawEnumTable<SignalingV2::LayerPreference> {
  static constexpr std::array entries{RawCase{SignalingV2::LayerPreference::low, "low"},
                                      RawCase{SignalingV2::LayerPreference::mid, "mid"},
                                      RawCase{SignalingV2::LayerPreference::high, "high"}};
};
template <>
struct RawEnumTable<SignalingV2::NetworkClass> {
  static constexpr std::array entries{RawCase{SignalingV2::NetworkClass::lan, "lan"},
                                      RawCase{SignalingV2::NetworkClass::wan, "wan"},
                                      RawCase{SignalingV2::NetworkClass::cellular, "cellular"}};
};
template <>
struct RawEnumTable<SignalingV2::EncoderEventKind> {
  static constexpr std::array entries{RawCase{SignalingV2::EncoderEventKind::keyframeSent, "keyframeSent"},
                                      RawCase{SignalingV2::EncoderEventKind::encoderReset, "encoderReset"},
                                      RawCase{SignalingV2::EncoderEventKind::layerChange, "layerChange"}};
};
template <>
struct RawEnumTable<SignalingV2::RendererFeedbackKind> {
  static constexpr std::array entries{RawCase{SignalingV2::RendererFeedbackKind::vsyncMissBurst, "vsyncMissBurst"},
                                      RawCase{SignalingV2::RendererFeedbackKind::decodeUnderrun, "decodeUnderrun"},
                                      RawCase{SignalingV2::RendererFeedbackKind::jitterSpike, "jitterSpike"}};
};

}  // namespace tessaran
