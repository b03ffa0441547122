// signaling_message.h: the messages of a streaming session's signaling
// socket: the SDP offer and answer, trickled ICE candidates, and bye.
//
// On the wire each message is one flat JSON object: "type" names the case and
// the carried record's fields sit beside it ({"type":"ice","candidate":"..."}).
// Decoding is strict about "type" (exact, case-sensitive) and the case's
// required fields, and ignores keys the case does not use. A bye may say why
// in "reason" ({"type":"bye","reason":"offer_refused"}): a reader that knows
// nothing of it still reads a bye. Values only.
//
//   auto message = json::decodeText<SignalingMessage>(text);   // throws json::DecodingError
//   if (auto* ice = message.as<SignalingIceCandidate>()) ...
//   std::string reply = json::encodeText(SignalingMessage::answer({sdp}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"

namespace tessaran {

struct SignalingOffer {
  std::string sdp;
  bool operator==(const SignalingOffer&) const = default;
  static SignalingOffer decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SignalingAnswer {
  std::string sdp;
  bool operator==(const SignalingAnswer&) const = default;
  static SignalingAnswer decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SignalingIceCandidate {
  std::string candidate;
  std::optional<std::int64_t> sdpMLineIndex;
  std::optional<std::string> sdpMid;
  bool operator==(const SignalingIceCandidate&) const = default;
  static SignalingIceCandidate decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

class SignalingMessage {
 public:
  enum class Type { offer, answer, ice, bye };
  struct Bye {
    // Why the host ends the session, when it says: "offer_refused". Absent
    // for every other bye, which carries "type" alone.
    std::optional<std::string> reason;
    bool operator==(const Bye&) const = default;
  };
  // Alternatives in the order of Type.
  using Value = std::variant<SignalingOffer, SignalingAnswer, SignalingIceCandidate, Bye>;

  static SignalingMessage offer(SignalingOffer offer) { return SignalingMessage(std::move(offer)); }
  static SignalingMessage answer(SignalingAnswer answer) { return SignalingMessage(std::move(answer)); }
  static SignalingMessage ice(SignalingIceCandidate candidate) { return SignalingMessage(std::move(candidate)); }
  static SignalingMessage bye(std::optional<std::string> reason = std::nullopt) {
    return SignalingMessage(Bye{std::move(reason)});
  }

  Type type() const noexcept { return static_cast<Type>(value_.index()); }
  const Value& value() const noexcept { return value_; }

  // The carried record when it is a T, else nullptr.
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value_);
  }

  bool operator==(const SignalingMessage&) const = default;
  // An unknown "type" fails with dataCorrupted at "type", described as
  // "Unknown signaling type " followed by the received text.
  static SignalingMessage decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;

 private:
  explicit SignalingMessage(Value value) : value_(std::move(value)) {}

  Value value_;
};

template <>
struct RawEnumTable<SignalingMessage::Type> {
  static constexpr std::array entries{
      RawCase{SignalingMessage::Type::offer, "offer"},
      RawCase{SignalingMessage::Type::answer, "answer"},
      RawCase{SignalingMessage::Type::ice, "ice"},
      RawCase{SignalingMessage::Type::bye, "bye"},
  };
};

}  // namespace tessaran
