/*
 * Turns a multi-touch CommandEnvelope into a flat byte frame and back. encode sizes the frame,
 * then pushes the header and one record per event through Writer; decode pulls the same fields in
 * the same order through Reader, hands each record to readRecord and builds a new envelope. Field
 * order and integer widths are spelled out separately on each side, so a change to one needs the
 * same change to the other. No state outlives a call.
 */
#include "models/raw_touch_frame_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/unicode/unicode.h"

namespace tessaran::RawTouchFrameCodec {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'T', 'S', 'T', 0x01};
constexpr std::uint8_t kFormat = 0x01;
constexpr std::size_t kMaxCount = 0xffff;  // L and N are 16-bit
// readRecord refuses codes above these two, so they must name the highest enumerator of each enum;
// one added after them would encode but not decode.
constexpr std::uint8_t kMaxPhaseCode = static_cast<std::uint8_t>(TouchEvent::Phase::cancelled);
constexpr std::uint8_t kMaxKindCode = static_cast<std::uint8_t>(TouchEvent::Kind::indirect);
// The top 16-bit value stands for exactly 1, so both ends of the range survive a round trip.
constexpr double kFractionScale = 65535.0;

class Writer {
 public:
  explicit Writer(std::size_t capacity) { bytes_.reserve(capacity); }

  void bytes(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  template <class T>
  void integer(T value) {
    // Shifting the unsigned form out low byte first gives the same bytes on any host: 0x1234 as
    // u16 becomes 34 12. sizeof(T) sets the width on the wire, so the argument's type is part of
    // the format.
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Every read checks what remains first; after a failed read the reader stays
// failed, so the caller can check once at a convenient point.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const noexcept { return bytes_.size() - offset_; }

  // The view points into the caller's buffer and must not outlive it. Comparing count with
  // remaining(), rather than adding it to offset_, avoids a sum that could wrap.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) {
    if (failed_ || count > remaining()) {
      failed_ = true;
      return std::nullopt;
    }
    auto view = bytes_.subspan(offset_, count);
    offset_ += count;
    return view;
  }

  template <class T>
  std::optional<T> integer() {
    auto view = bytes(sizeof(T));
    if (!view) return std::nullopt;
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::make_unsigned_t<T>>((*view)[i]) << (8 * i);
    return static_cast<T>(bits);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

// 0...1 onto 0...65535, halves away from zero. Not-a-number has no encoding.
std::optional<std::uint16_t> fraction(double value) {
  if (std::isnan(value)) return std::nullopt;
  // Values outside the range, infinities included, are clamped rather than refused. 0.5 scales to
  // 32767.5, is sent as 32768 and reads back as about 0.500008.
  if (value <= 0) return 0;
  if (value > 1) return 0xffff;
  return static_cast<std::uint16_t>(std::round(value * kFractionScale));
}

// A negative, zero or non-finite time becomes 0 instead of failing the frame. 16.25 ms gives
// 16250.
std::uint64_t microseconds(double milliseconds) {
  if (!std::isfinite(milliseconds) || milliseconds <= 0) return 0;
  const double product = milliseconds * 1000.0;
  // Casting a double of 2^64 or more to a 64-bit integer is undefined, so the limit is tested
  // before the cast.
  if (product >= std::ldexp(1.0, 64)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::round(product));
}

// Saturates where a plain cast would wrap: 70000 becomes 65535, not 4464.
std::uint16_t clampedId(std::int64_t id) {
  if (id < 0) return 0;
  if (id > 0xffff) return 0xffff;
  return static_cast<std::uint16_t>(id);
}

std::optional<TouchEvent> readRecord(Reader& reader) {
  auto id = reader.integer<std::uint16_t>();
  auto phase = reader.integer<std::uint8_t>();
  auto x = reader.integer<std::uint16_t>();
  auto y = reader.integer<std::uint16_t>();
  auto kind = reader.integer<std::uint8_t>();
  auto forceFlag = reader.integer<std::uint8_t>();
  if (!forceFlag) return std::nullopt;  // failures stick: this covers every read above
  // Only a flag of exactly 1 announces force bytes; every other value means
  // none follow.
  std::optional<std::uint16_t> force;
  if (*forceFlag == 1) {
    force = reader.integer<std::uint16_t>();
    if (!force) return std::nullopt;
  }
  auto timestamp = reader.integer<std::uint64_t>();
  if (!timestamp) return std::nullopt;
  // The record is read whole before its codes are judged.
  if (*phase > kMaxPhaseCode || *kind > kMaxKindCode) return std::nullopt;
  TouchEvent event;
  event.id = *id;
  event.phase = static_cast<TouchEvent::Phase>(*phase);
  event.x = *x / kFractionScale;
  event.y = *y / kFractionScale;
  // Without announced force bytes the field stays empty, which keeps "no force" apart from a force
  // of 0.
  if (force) event.force = *force / kFractionScale;
  event.kind = static_cast<TouchEvent::Kind>(*kind);
  event.timestampMs = static_cast<double>(*timestamp) / 1000.0;
  return event;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode(const CommandEnvelope& envelope) {
  const auto* payload = envelope.payload.as<MultiTouchPayload>();
  if (envelope.commandType() != CommandType::multiTouch || payload == nullptr) return std::nullopt;
  // An absent token and an empty one both travel as length 0, which decode turns into an absent
  // token.
  const std::string token = envelope.lockToken.value_or(std::string());
  if (token.size() > kMaxCount || payload->events.size() > kMaxCount) return std::nullopt;

  // Must mirror the writes below: a 10-byte token and one event with force reserve 25 + 10 + 19 =
  // 54 bytes.
  std::size_t size = kMinimumFrameSize + token.size();
  for (const auto& event : payload->events) {
    size += event.force ? kRecordSizeWithForce : kRecordSizeWithoutForce;
  }
  Writer writer(size);
  writer.bytes(kMagic);
  writer.integer(kFormat);
  // There is no cast here or on the next line: the width comes from the member's type, and decode
  // reads both back as 64 bits.
  writer.integer(envelope.ts);
  writer.integer(payload->frameSeq);
  writer.integer(static_cast<std::uint16_t>(token.size()));
  writer.bytes(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  writer.integer(static_cast<std::uint16_t>(payload->events.size()));
  for (const auto& event : payload->events) {
    auto x = fraction(event.x);
    auto y = fraction(event.y);
    if (!x || !y) return std::nullopt;
    writer.integer(clampedId(event.id));
    // The enumerator's own value is the wire code, so renumbering Phase or Kind changes the
    // format.
    writer.integer(static_cast<std::uint8_t>(event.phase));
    writer.integer(*x);
    writer.integer(*y);
    writer.integer(static_cast<std::uint8_t>(event.kind));
    if (event.force) {
      auto force = fraction(*event.force);
      if (!force) return std::nullopt;
      writer.integer(std::uint8_t{1});
      writer.integer(*force);
    } else {
      writer.integer(std::uint8_t{0});
    }
    writer.integer(microseconds(event.timestampMs));
  }
  return writer.take();
}

std::optional<CommandEnvelope> decode(std::span<const std::uint8_t> bytes, std::string udid) {
  Reader reader(bytes);
  auto magic = reader.bytes(kMagic.size());
  if (!magic || !std::equal(magic->begin(), magic->end(), kMagic.begin())) return std::nullopt;
  auto format = reader.integer<std::uint8_t>();
  if (!format || *format != kFormat) return std::nullopt;
  auto ts = reader.integer<std::int64_t>();
  auto frameSeq = reader.integer<std::uint64_t>();
  auto tokenLength = reader.integer<std::uint16_t>();
  auto token = tokenLength ? reader.bytes(*tokenLength) : std::nullopt;
  auto count = reader.integer<std::uint16_t>();
  if (!count) return std::nullopt;  // failures stick: this covers every read above

  std::optional<std::string> lockToken;
  // token is known to hold a value: had its read failed, the count read would have failed too.
  if (!token->empty()) {
    std::string text(token->begin(), token->end());
    if (!unicode::isValidUtf8(text)) return std::nullopt;
    lockToken = std::move(text);
  }

  // The count comes from the sender: only believe it as far as the bytes that
  // are actually there could hold that many records, so a short frame that
  // claims 65,535 events allocates nothing.
  if (*count > reader.remaining() / kRecordSizeWithoutForce) return std::nullopt;
  MultiTouchPayload payload;
  payload.frameSeq = *frameSeq;
  // The check above assumes the smaller record, so it bounds this reservation without proving the
  // bytes suffice: 34 bytes admit a count of two, but two records with force need 38, and
  // readRecord then fails on the second.
  payload.events.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    auto event = readRecord(reader);
    if (!event) return std::nullopt;
    payload.events.push_back(*event);
  }
  // Leftover bytes mean the count and the frame length disagree, so the whole frame is refused.
  if (reader.remaining() != 0) return std::nullopt;

  CommandEnvelope envelope;
  envelope.v = 1;
  envelope.ts = *ts;
  envelope.udid = std::move(udid);
  envelope.payload = CommandPayload::multiTouch(std::move(payload));
  envelope.lockToken = std::move(lockToken);
  return envelope;
}

}  // namespace tessaran::RawTouchFrameCodec
