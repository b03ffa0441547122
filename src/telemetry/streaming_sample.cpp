/*
 * Turns telemetry records into CSV rows and gives uniform access to the record a StreamingSample
 * holds. Each record's csvRow() streams its fields through Row, which places the commas and picks
 * the text form by type; StreamingSample visits its variant to reach the held record's kind,
 * header, row and time. The field order in a csvRow() is the column order, so it has to change
 * together with that type's csvHeader.
 */
#include "telemetry/streaming_sample.h"

#include <charconv>
#include <cmath>
#include <concepts>

namespace tessaran {
namespace {

class Row {
 public:
  template <class T>
  Row& operator<<(const T& value) {
    // The comma comes before the value is looked at, so an empty optional still takes up its
    // column: 5, nullopt, 7 gives "5,,7".
    if (!first_) text_ += ',';
    first_ = false;
    if constexpr (std::same_as<T, double>) {
      text_ += csvReal(value);
    } else if constexpr (std::same_as<T, FrameType>) {
      text_ += frameTypeText(value);
    } else if constexpr (std::same_as<T, std::string>) {
      text_ += value;
    } else if constexpr (std::same_as<T, std::optional<std::string>>) {
      if (value) text_ += *value;
    } else {
      text_ += std::to_string(value);
    }
    return *this;
  }
  // Moves the text out, so it is the last call on a Row.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace

std::string_view frameTypeText(FrameType type) {
  switch (type) {
    case FrameType::i: return "i";
    case FrameType::p: return "p";
    case FrameType::ltr: return "ltr";
    case FrameType::idr: return "idr";
  }
  // Reached only by a value outside the enumerators, which is written as "p".
  return "p";
}

std::optional<FrameType> frameTypeFromText(std::string_view text) {
  // Searching through frameTypeText keeps both directions in agreement. A new frame type must be
  // added to this list too, or its text is not recognised.
  for (auto type : {FrameType::i, FrameType::p, FrameType::ltr, FrameType::idr}) {
    if (frameTypeText(type) == text) return type;
  }
  return std::nullopt;
}

std::string csvReal(double value) {
  // Handled before formatting so that a NaN gives the same text whatever its sign bit.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Plain notation from 0.0001 up to 10^16, exponent form beyond.
  bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // with a point in any locale. In the plain range that is far less than 64 characters.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (plain) {
    // Whole numbers get a fraction so the column still reads as real: 30 becomes "30.0" and 0.25
    // stays. Outside the plain range 0.00005 gives "5e-05".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes "1e-05" already; keep a two-digit exponent at least.
  return text;
}

std::string CaptureSample::csvRow() const {
  return (Row() << timestamp << captureLatencyNs << dirtyRectArea << frameSizeBytes << sourceFps).take();
}
std::string EncodeSample::csvRow() const {
  return (Row() << timestamp << encodeLatencyNs << qp << frameType << bitsOut << encoderMode << layer).take();
}
std::string RTPSample::csvRow() const {
  return (Row() << timestamp << sendBitrateBps << lossPct << rttMs << jitterMs << availableBitrateBps).take();
}
std::string DecodeSample::csvRow() const {
  return (Row() << timestamp << decodeLatencyNs << queueDepth << frameAgeAtDecodeMs).take();
}
std::string RenderSample::csvRow() const {
  return (Row() << timestamp << vsyncMissCount << frameAgeAtPresentMs << presentLatencyNs << frameIntervalVarianceNs2)
      .take();
}
std::string E2EProbe::csvRow() const {
  return (Row() << captureTimestamp << presentTimestamp << e2eLatencyNs).take();
}
std::string ControllerSample::csvRow() const {
  return (Row() << timestamp << targetBitrateBps << targetFps << targetMaxDimension << networkClass << contentMode
                << costScore << inputPressure)
      .take();
}

std::string_view StreamingSample::kind() const {
  return std::visit([](const auto& record) { return std::decay_t<decltype(record)>::kind; }, value_);
}

std::int64_t StreamingSample::timestamp() const {
  return std::visit(
      [](const auto& record) -> std::int64_t {
        // A probe carries two times; the capture time stands for it, not the present time. The
        // branch is chosen at compile time, so each record type needs only the member its own
        // branch names.
        if constexpr (std::same_as<std::decay_t<decltype(record)>, E2EProbe>) {
          return record.captureTimestamp;
        } else {
          return record.timestamp;
        }
      },
      value_);
}

std::string_view StreamingSample::csvHeader() const {
  return std::visit([](const auto& record) { return std::decay_t<decltype(record)>::csvHeader; }, value_);
}

std::string StreamingSample::csvRow() const {
  return std::visit([](const auto& record) { return record.csvRow(); }, value_);
}

}  // namespace tessaran
