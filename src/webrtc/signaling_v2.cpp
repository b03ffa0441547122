/*
 * Converts envelopes to and from JSON bytes. Each payload record reads and writes its own fields,
 * while the free encode and decode functions add and remove the two outer levels, the case name
 * and "_0". The variant index links the two directions: encode uses it to look up the case name,
 * and decode turns the name it finds back into an index that selects the record type. The case
 * names and the variant alternatives must therefore stay in the same order.
 */
#include "webrtc/signaling_v2.h"

#include <string_view>

#include "base/base64/base64.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran::SignalingV2 {

// The braces fill the members by position, so the reads must follow the declaration order in the
// struct. Swapping two integer fields would still compile and silently exchange their values. The
// reads run left to right, so the first bad field is the one reported.
AdaptiveTarget AdaptiveTarget::decode(const json::JsonReader& r) {
  return {r.get<std::int64_t>("bitrateBps"), r.get<std::int64_t>("fps"), r.get<std::int64_t>("maxDimension"),
          r.get<std::int64_t>("qpCap"), r.get<LayerPreference>("layerPreference")};
}
// These keys must match the ones decode reads. The order of the calls does not reach the wire,
// since keys are sorted there.
void AdaptiveTarget::encode(json::JsonWriter& w) const {
  w.set("bitrateBps", bitrateBps);
  w.set("fps", fps);
  w.set("maxDimension", maxDimension);
  w.set("qpCap", qpCap);
  w.set("layerPreference", layerPreference);
}

ContentState ContentState::decode(const json::JsonReader& r) {
  return {r.get<ContentMode>("mode"), r.get<double>("confidence"), r.get<std::int64_t>("timestamp")};
}
void ContentState::encode(json::JsonWriter& w) const {
  w.set("mode", mode);
  w.set("confidence", confidence);
  w.set("timestamp", timestamp);
}

TelemetryProbe TelemetryProbe::decode(const json::JsonReader& r) {
  return {r.get<std::int64_t>("originTimestamp"), r.optional<std::int64_t>("echoTimestamp")};
}
void TelemetryProbe::encode(json::JsonWriter& w) const {
  w.set("originTimestamp", originTimestamp);
  w.set("echoTimestamp", echoTimestamp);
}

EncoderEvent EncoderEvent::decode(const json::JsonReader& r) {
  return {r.get<EncoderEventKind>("kind"), r.get<std::int64_t>("timestamp")};
}
void EncoderEvent::encode(json::JsonWriter& w) const {
  w.set("kind", kind);
  w.set("timestamp", timestamp);
}

RendererFeedback RendererFeedback::decode(const json::JsonReader& r) {
  return {r.get<RendererFeedbackKind>("kind"), r.get<double>("magnitude"), r.get<std::int64_t>("timestamp")};
}
void RendererFeedback::encode(json::JsonWriter& w) const {
  w.set("kind", kind);
  w.set("magnitude", magnitude);
  w.set("timestamp", timestamp);
}

TelemetryDumpChunk TelemetryDumpChunk::decode(const json::JsonReader& r) {
  auto sessionID = r.get<std::string>("sessionID");
  auto kind = r.get<std::string>("kind");
  auto chunkIndex = r.get<std::int64_t>("chunkIndex");
  auto isFinal = r.get<bool>("isFinal");
  auto text = r.get<std::string>("csvData");
  auto bytes = base64Decode(text);
  // Valid JSON can still carry bad Base64, so this failure is raised by hand with the field's own
  // path. json::fail must not return, because the bytes are dereferenced right after.
  if (!bytes) json::fail(json::DecodingError::Case::dataCorrupted, json::appended(r.codingPath(), "csvData"),
                         "Encountered Data is not valid Base64.");
  return {std::move(sessionID), std::move(kind), chunkIndex, isFinal, std::move(*bytes)};
}
void TelemetryDumpChunk::encode(json::JsonWriter& w) const {
  w.set("sessionID", sessionID);
  w.set("kind", kind);
  w.set("chunkIndex", chunkIndex);
  w.set("isFinal", isFinal);
  // The chunk is raw bytes, which a JSON string can't hold as they are, so it travels as Base64
  // text.
  w.set("csvData", base64Encode(csvData));
}

LogLineFrame LogLineFrame::decode(const json::JsonReader& r) {
  return {r.get<std::int64_t>("timestamp"), r.get<std::string>("line")};
}
void LogLineFrame::encode(json::JsonWriter& w) const {
  w.set("timestamp", timestamp);
  w.set("line", line);
}

namespace {

// Unwraps the "_0" level and reads the record inside it. The path starts with the case name, so
// errors point into the right case.
template <class Payload>
Envelope decodeCase(const json::Json& caseValue, const json::CodingPath& path) {
  json::JsonReader caseObject(caseValue, path);
  return Envelope(caseObject.get<Payload>("_0"));
}

// Turns a runtime index into a compile-time type: the fold compares it with each position and
// decodes only the matching alternative, so index 2 yields a TelemetryProbe. The index must be
// below the number of alternatives, or the result stays empty when it is dereferenced.
template <std::size_t... I>
Envelope decodeByIndex(std::size_t index, const json::Json& caseValue, const json::CodingPath& path,
                       std::index_sequence<I...>) {
  std::optional<Envelope> result;
  ((index == I ? (result.emplace(decodeCase<std::variant_alternative_t<I, Envelope::Value>>(caseValue, path)), 0) : 0),
   ...);
  return std::move(*result);
}

}  // namespace

std::vector<std::uint8_t> encode(const Envelope& envelope) {
  // Gives an encoding error the same starting path that decoding uses.
  json::CodingPath casePath{std::string(caseNames[envelope.value().index()])};
  json::Json payload = std::visit([&](const auto& record) { return json::encodeValue(record, casePath); }, envelope.value());
  json::Json caseObject = json::Json::object();
  caseObject["_0"] = std::move(payload);
  json::Json root = json::Json::object();
  root[std::string(caseNames[envelope.value().index()])] = std::move(caseObject);
  auto text = json::serialize(root, {.escapeSlashes = true});
  return {text.begin(), text.end()};
}

Envelope decode(std::span<const std::uint8_t> bytes) {
  auto root = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Checked before the key search, so that an array or a number is reported by its type and not as
  // a wrong key count.
  if (!root.is_object()) {
    json::fail(json::DecodingError::Case::typeMismatch, {},
               std::string("Expected to decode a dictionary but found ") + std::string(json::typeName(root)));
  }
  std::optional<std::size_t> found;
  std::size_t count = 0;
  for (std::size_t i = 0; i < caseNames.size(); ++i) {
    if (root.contains(caseNames[i])) {
      found = i;
      ++count;
    }
  }
  // Zero known keys and two known keys both fail here. After this test the index is set and
  // belongs to the single match; unknown keys were never counted.
  if (count != 1) json::fail(json::DecodingError::Case::typeMismatch, {}, std::string(invalidKeyCountDescription));
  const auto& name = caseNames[*found];
  return decodeByIndex(*found, root.at(name), json::CodingPath{std::string(name)},
                       std::make_index_sequence<std::variant_size_v<Envelope::Value>>{});
}

}  // namespace tessaran::SignalingV2
