/*
 * Turns remote-control commands and their acknowledgements into JSON and back, and sorts commands
 * by delivery channel. When an envelope is decoded, its type is read first and passed with the raw
 * payload value to the payload decoder, which picks the record to read. Encoding splits the same
 * way: the envelope writes the type, and the payload produces only its record.
 */
#include "models/command_envelope.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

// Depends on the type alone, never on the record's contents. A command type added later is
// reliable unless it is listed among the fast cases.
CommandPayload::Delivery CommandPayload::delivery() const noexcept {
  switch (type_) {
    case CommandType::drag:
    case CommandType::swipe:
    case CommandType::multiTouch:
    case CommandType::pointerMove:
    case CommandType::pointerScroll:
      return Delivery::fast;
    default:
      return Delivery::reliable;
  }
}

namespace {

// T is read from the value and then wrapped in the variant, so each caller has to name the record
// that belongs to its type.
template <class T>
CommandPayload::Record readRecord(const json::Json* value, const json::CodingPath& path) {
  // A missing "payload" reads as null, which fails for every record.
  static const json::Json null;
  return json::decodeValue<T>(value != nullptr ? *value : null, path);
}

}  // namespace

// The pairs of type and record here must match those of the named constructors, since the private
// constructor takes any combination.
CommandPayload CommandPayload::decode(CommandType type, const json::Json* value, const json::CodingPath& path) {
  switch (type) {
    case CommandType::tap: return {type, readRecord<TapPayload>(value, path)};
    // Shares its record with tap, so the record alone can't tell the two apart; the stored type
    // does.
    case CommandType::doubleTap: return {type, readRecord<TapPayload>(value, path)};
    case CommandType::press: return {type, readRecord<PressPayload>(value, path)};
    case CommandType::drag: return {type, readRecord<DragPayload>(value, path)};
    case CommandType::swipe: return {type, readRecord<SwipePayload>(value, path)};
    case CommandType::text: return {type, readRecord<TextPayload>(value, path)};
    case CommandType::key: return {type, readRecord<KeyPayload>(value, path)};
    case CommandType::rotate: return {type, readRecord<RotatePayload>(value, path)};
    case CommandType::multiTouch: return {type, readRecord<MultiTouchPayload>(value, path)};
    case CommandType::pointerMove: return {type, readRecord<PointerPayload>(value, path)};
    case CommandType::pointerScroll: return {type, readRecord<PointerScrollPayload>(value, path)};
    case CommandType::pushNotification: return {type, readRecord<PushNotificationPayload>(value, path)};
    case CommandType::openURL: return {type, readRecord<OpenURLPayload>(value, path)};
    case CommandType::setLocation: return {type, readRecord<SetLocationPayload>(value, path)};
    case CommandType::setStatusBar: return {type, readRecord<StatusBarOverridePayload>(value, path)};
    case CommandType::setPrivacy: return {type, readRecord<PrivacyPayload>(value, path)};
    case CommandType::setAppearance: return {type, readRecord<AppearancePayload>(value, path)};
    case CommandType::eraseSimulator: return {type, readRecord<EraseSimulatorPayload>(value, path)};
    case CommandType::appLifecycle: return {type, readRecord<AppLifecyclePayload>(value, path)};
    case CommandType::logSubscription: return {type, readRecord<LogSubscriptionPayload>(value, path)};
    // The payload-less commands never look at the member: missing, null, {}
    // or any other value all mean the same.
    case CommandType::home:
    case CommandType::lock:
    case CommandType::shake:
    case CommandType::pasteClipboard:
    case CommandType::screenshot:
      return {type, EmptyPayload{}};
  }
  // Each declared command type returns above, so only a value outside the enumeration gets here.
  json::fail(json::DecodingError::Case::dataCorrupted, path, "Unknown command type");
}

json::Json CommandPayload::encode(const json::CodingPath& path) const {
  // Dispatches on the record held, not on the type, and leaves the type out of the result.
  // Payload-less commands take this route too, through their EmptyPayload.
  return std::visit([&](const auto& record) { return json::encodeValue(record, path); }, record_);
}

CommandEnvelope CommandEnvelope::decode(const json::JsonReader& r) {
  // "t" first: it decides how "payload" is read, and an unknown or missing
  // type is the failure to report even when other members are missing too.
  auto type = r.get<CommandType>("t");
  // Starts out holding the home payload, because a payload has no default constructor; the last
  // assignment replaces it.
  CommandEnvelope envelope;
  envelope.v = r.get<std::int64_t>("v");
  envelope.ts = r.get<std::int64_t>("ts");
  envelope.udid = r.get<std::string>("udid");
  envelope.lockToken = r.optional<std::string>("lockToken");
  // The extended path makes a failure inside the record point below "payload". With
  // {"v":1,"t":"home","ts":5,"udid":"A"} there is no such member, and the home case still yields
  // an EmptyPayload.
  envelope.payload = CommandPayload::decode(type, r.find("payload"), json::appended(r.codingPath(), "payload"));
  return envelope;
}

void CommandEnvelope::encode(json::JsonWriter& w) const {
  w.set("v", v);
  w.set("t", payload.commandType());
  w.set("ts", ts);
  w.set("udid", udid);
  w.set("lockToken", lockToken);
  // The payload is already a finished JSON value, so it goes in raw instead of being encoded from
  // a record.
  w.setRaw("payload", payload.encode(json::appended(w.codingPath(), "payload")));
}

CommandAck CommandAck::decode(const json::JsonReader& r) {
  CommandAck ack;
  ack.ts = r.get<std::int64_t>("ts");
  ack.ok = r.get<bool>("ok");
  // Read independently of ok: an acknowledgement with ok true and an error text decodes with both
  // kept.
  ack.error = r.optional<std::string>("error");
  ack.message = r.optional<std::string>("message");
  return ack;
}

void CommandAck::encode(json::JsonWriter& w) const {
  w.set("ts", ts);
  w.set("ok", ok);
  w.set("error", error);
  w.set("message", message);
}

}  // namespace tessaran
