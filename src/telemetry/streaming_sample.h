// streaming_sample.h: one measurement of a streaming pipeline stage, and its
// CSV form.
//
// Each record knows its CSV header and row (no quoting: text fields must hold
// no comma or line break). Reals are written in shortest round-trip form with
// whole values as "3.0" and exponents as "1e-05".
//
//   telemetry->record(StreamingSample{EncodeSample{now, latency, 0, FrameType::p, 0, "webrtc-source-push", 0}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessaran {

namespace TessaranTelemetry {
inline constexpr std::string_view version = "0.1.0";
}

enum class FrameType { i, p, ltr, idr };
std::string_view frameTypeText(FrameType type);
std::optional<FrameType> frameTypeFromText(std::string_view text);

// The CSV text of a real field.
std::string csvReal(double value);

struct CaptureSample {
  // TelemetrySampleRing subtracts its age limit in nanoseconds from the newest sample's timestamp,
  // whatever that sample's kind. So producers must stamp all record types in nanoseconds on one
  // common clock, or samples are trimmed too early or too late.
  std::int64_t timestamp = 0;
  // Unsigned, so a negative difference cannot be stored: -3 converted to this type becomes
  // 18446744073709551613. Take the end minus the start, with both from the same clock.
  std::uint64_t captureLatencyNs = 0;
  double dirtyRectArea = 0;
  std::int64_t frameSizeBytes = 0;
  std::int64_t sourceFps = 0;
  static constexpr std::string_view kind = "capture";
  // The columns follow the declaration order of the fields, as in the other record types. A new
  // field needs its column here and its value in csvRow() at the same place, and brace lists that
  // fill the record by position shift with it.
  static constexpr std::string_view csvHeader = "timestamp,captureLatencyNs,dirtyRectArea,frameSizeBytes,sourceFps";
  std::string csvRow() const;
  // Compares field by field, so a NaN in a real field makes a sample unequal even to its own copy.
  bool operator==(const CaptureSample&) const = default;
};

struct EncodeSample {
  std::int64_t timestamp = 0;
  std::uint64_t encodeLatencyNs = 0;
  std::int64_t qp = 0;
  FrameType frameType = FrameType::p;
  std::int64_t bitsOut = 0;
  std::string encoderMode;
  std::int64_t layer = 0;
  static constexpr std::string_view kind = "encode";
  static constexpr std::string_view csvHeader = "timestamp,encodeLatencyNs,qp,frameType,bitsOut,encoderMode,layer";
  std::string csvRow() const;
  bool operator==(const EncodeSample&) const = default;
};

struct RTPSample {
  std::int64_t timestamp = 0;
  std::int64_t sendBitrateBps = 0;
  double lossPct = 0;
  double rttMs = 0;
  double jitterMs = 0;
  std::int64_t availableBitrateBps = 0;
  static constexpr std::string_view kind = "rtp";
  static constexpr std::string_view csvHeader = "timestamp,sendBitrateBps,lossPct,rttMs,jitterMs,availableBitrateBps";
  std::string csvRow() const;
  bool operator==(const RTPSample&) const = default;
};

struct DecodeSample {
  std::int64_t timestamp = 0;
  std::uint64_t decodeLatencyNs = 0;
  std::int64_t queueDepth = 0;
  double frameAgeAtDecodeMs = 0;
  static constexpr std::string_view kind = "decode";
  static constexpr std::string_view csvHeader = "timestamp,decodeLatencyNs,queueDepth,frameAgeAtDecodeMs";
  std::string csvRow() const;
  bool operator==(const DecodeSample&) const = default;
};

struct RenderSample {
  std::int64_t timestamp = 0;
  std::int64_t vsyncMissCount = 0;
  double frameAgeAtPresentMs = 0;
  std::uint64_t presentLatencyNs = 0;
  // The unit is nanoseconds squared: intervals that stray 1 ms (1,000,000 ns) from their mean give
  // 1e12, not 1e6.
  double frameIntervalVarianceNs2 = 0;
  static constexpr std::string_view kind = "render";
  static constexpr std::string_view csvHeader =
      "timestamp,vsyncMissCount,frameAgeAtPresentMs,presentLatencyNs,frameIntervalVarianceNs2";
  std::string csvRow() const;
  bool operator==(const RenderSample&) const = default;
};

// The one record with no field named timestamp. The ring ages it by when its frame was captured:
// captured at 100 and presented at 180, it counts as a sample of time 100. The latency is stored
// as given, and nothing here ties it to the two timestamps.
struct E2EProbe {
  std::int64_t captureTimestamp = 0;
  std::int64_t presentTimestamp = 0;
  std::uint64_t e2eLatencyNs = 0;
  static constexpr std::string_view kind = "e2e";
  static constexpr std::string_view csvHeader = "captureTimestamp,presentTimestamp,e2eLatencyNs";
  std::string csvRow() const;
  bool operator==(const E2EProbe&) const = default;
};

struct ControllerSample {
  std::int64_t timestamp = 0;
  std::int64_t targetBitrateBps = 0;
  std::int64_t targetFps = 0;
  std::int64_t targetMaxDimension = 0;
  std::string networkClass;
  std::string contentMode;
  double costScore = 0;
  // Absent and empty are different values: a sample without a pressure does not equal one that
  // holds an empty string.
  std::optional<std::string> inputPressure;
  static constexpr std::string_view kind = "controller";
  static constexpr std::string_view csvHeader =
      "timestamp,targetBitrateBps,targetFps,targetMaxDimension,networkClass,contentMode,costScore,inputPressure";
  std::string csvRow() const;
  bool operator==(const ControllerSample&) const = default;
};

// Holds exactly one record out of a closed set, so a new record type must be added to Value before
// it can be recorded. There is no default constructor, which is why the ring buffer keeps its
// unused slots as empty optionals.
class StreamingSample {
 public:
  using Value = std::variant<CaptureSample, EncodeSample, RTPSample, DecodeSample, RenderSample, E2EProbe,
                             ControllerSample>;

  // Implicit, so a producer can pass a bare CaptureSample where a StreamingSample is expected. The
  // constraint rejects types the variant cannot hold at the call itself, not deep inside the
  // constructor.
  template <class T>
    requires std::is_constructible_v<Value, T>
  StreamingSample(T record) : value_(std::move(record)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const noexcept { return value_; }
  template <class T>
  const T* as() const noexcept {
    // Null when the sample holds another record type. Otherwise the pointer leads into this sample
    // and must not outlive it. A T outside Value's list does not compile.
    return std::get_if<T>(&value_);
  }

  std::string_view kind() const;
  // The record's first field (captureTimestamp for e2e).
  std::int64_t timestamp() const;
  // Depends on the record held (three columns for a probe, eight for a controller sample), so rows
  // of different kinds cannot share one CSV table.
  std::string_view csvHeader() const;
  std::string csvRow() const;

 private:
  Value value_;
};

}  // namespace tessaran
