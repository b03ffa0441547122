#include "models/signaling_message.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

SignalingOffer SignalingOffer::decode(const json::JsonReader& r) { return {r.get<std::string>("sdp")}; }
void SignalingOffer::encode(json::JsonWriter& w) const { w.set("sdp", sdp); }

SignalingAnswer SignalingAnswer::decode(const json::JsonReader& r) { return {r.get<std::string>("sdp")}; }
void SignalingAnswer::encode(json::JsonWriter& w) const { w.set("sdp", sdp); }

SignalingIceCandidate SignalingIceCandidate::decode(const json::JsonReader& r) {
  SignalingIceCandidate candidate;
  candidate.candidate = r.get<std::string>("candidate");
  candidate.sdpMLineIndex = r.optional<std::int64_t>("sdpMLineIndex");
  candidate.sdpMid = r.optional<std::string>("sdpMid");
  return candidate;
}

void SignalingIceCandidate::encode(json::JsonWriter& w) const {
  w.set("candidate", candidate);
  w.set("sdpMLineIndex", sdpMLineIndex);
  w.set("sdpMid", sdpMid);
}

SignalingMessage SignalingMessage::decode(const json::JsonReader& r) {
  // "type" is read as plain text so that an unknown one gets its own message.
  const auto typeText = r.get<std::string>("type");
  const auto type = fromRaw<Type>(typeText);
  if (!type) {
    json::fail(json::DecodingError::Case::dataCorrupted, json::appended(r.codingPath(), "type"),
               "Unknown signaling type " + typeText);
  }
  // The records read their fields from the same flat object.
  switch (*type) {
    case Type::offer: return offer(SignalingOffer::decode(r));
    case Type::answer: return answer(SignalingAnswer::decode(r));
    case Type::ice: return ice(SignalingIceCandidate::decode(r));
    case Type::bye: {
      // Only a text reason is one; anything else there is ignored as an unused key.
      const json::Json* reason = r.find("reason");
      return bye(reason && reason->is_string() ? std::optional<std::string>(reason->get<std::string>()) : std::nullopt);
    }
  }
  return bye();  // unreachable: every Type is handled above
}

void SignalingMessage::encode(json::JsonWriter& w) const {
  w.set("type", type());
  std::visit(
      [&](const auto& record) {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, Bye>) {
          w.set("reason", record.reason);
        } else {
          record.encode(w);
        }
      },
      value_);
}

}  // namespace tessaran
