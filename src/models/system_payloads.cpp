/*
 * Maps each command payload to and from a JSON object, with the same keys in a type's decode and
 * encode. Members declared std::optional are read with optional and the rest with get, and enum
 * members use the texts of their RawEnumTable. No decode checks how fields relate to one another;
 * a payload is taken as the sender wrote it.
 */
#include "models/system_payloads.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran {

PushNotificationPayload PushNotificationPayload::decode(const json::JsonReader& r) {
  PushNotificationPayload payload;
  payload.bundleID = r.get<std::string>("bundleID");
  // Read as a JSON string, not as a nested object, so the quotes inside the notification text are
  // escaped on the wire.
  payload.payloadJSON = r.get<std::string>("payloadJSON");
  return payload;
}
void PushNotificationPayload::encode(json::JsonWriter& w) const {
  w.set("bundleID", bundleID);
  w.set("payloadJSON", payloadJSON);
}

// The braces fill members by position, which relies on url being the first and only one.
OpenURLPayload OpenURLPayload::decode(const json::JsonReader& r) { return {r.get<std::string>("url")}; }
void OpenURLPayload::encode(json::JsonWriter& w) const { w.set("url", url); }

SetLocationPayload SetLocationPayload::decode(const json::JsonReader& r) {
  SetLocationPayload payload;
  payload.mode = r.get<Mode>("mode");
  // The coordinates are read without regard to mode, so a "clear" that carries a position keeps it
  // in the decoded value.
  payload.latitude = r.optional<double>("latitude");
  payload.longitude = r.optional<double>("longitude");
  return payload;
}
void SetLocationPayload::encode(json::JsonWriter& w) const {
  w.set("mode", mode);
  w.set("latitude", latitude);
  w.set("longitude", longitude);
}

StatusBarOverridePayload StatusBarOverridePayload::decode(const json::JsonReader& r) {
  StatusBarOverridePayload payload;
  payload.time = r.optional<std::string>("time");
  payload.battery = r.optional<std::int64_t>("battery");
  payload.cellularBars = r.optional<std::int64_t>("cellularBars");
  payload.wifiBars = r.optional<std::int64_t>("wifiBars");
  payload.dataNetwork = r.optional<std::string>("dataNetwork");
  // Read with get, unlike the overrides above it. The member's false default therefore serves
  // payloads built in code, not decoded ones.
  payload.clear = r.get<bool>("clear");
  return payload;
}
void StatusBarOverridePayload::encode(json::JsonWriter& w) const {
  w.set("time", time);
  w.set("battery", battery);
  w.set("cellularBars", cellularBars);
  w.set("wifiBars", wifiBars);
  w.set("dataNetwork", dataNetwork);
  w.set("clear", clear);
}

PrivacyPayload PrivacyPayload::decode(const json::JsonReader& r) {
  PrivacyPayload payload;
  payload.action = r.get<Action>("action");
  payload.service = r.get<std::string>("service");
  payload.bundleID = r.optional<std::string>("bundleID");
  return payload;
}
void PrivacyPayload::encode(json::JsonWriter& w) const {
  w.set("action", action);
  w.set("service", service);
  w.set("bundleID", bundleID);
}

AppearancePayload AppearancePayload::decode(const json::JsonReader& r) {
  AppearancePayload payload;
  payload.style = r.optional<Style>("style");
  payload.contentSizeCategory = r.optional<std::string>("contentSizeCategory");
  return payload;
}
void AppearancePayload::encode(json::JsonWriter& w) const {
  w.set("style", style);
  w.set("contentSizeCategory", contentSizeCategory);
}

// An empty token is not turned away here; the rule about it applies where the erase is run.
EraseSimulatorPayload EraseSimulatorPayload::decode(const json::JsonReader& r) {
  return {r.get<std::string>("confirmToken")};
}
void EraseSimulatorPayload::encode(json::JsonWriter& w) const { w.set("confirmToken", confirmToken); }

AppLifecyclePayload AppLifecyclePayload::decode(const json::JsonReader& r) {
  AppLifecyclePayload payload;
  payload.action = r.get<Action>("action");
  // Both targets are optional because one payload type serves all five actions, and decode does
  // not compare them with the action.
  payload.bundleID = r.optional<std::string>("bundleID");
  payload.appPath = r.optional<std::string>("appPath");
  return payload;
}
void AppLifecyclePayload::encode(json::JsonWriter& w) const {
  w.set("action", action);
  w.set("bundleID", bundleID);
  w.set("appPath", appPath);
}

LogSubscriptionPayload LogSubscriptionPayload::decode(const json::JsonReader& r) {
  LogSubscriptionPayload payload;
  payload.action = r.get<Action>("action");
  payload.predicate = r.optional<std::string>("predicate");
  payload.level = r.optional<std::string>("level");
  return payload;
}
void LogSubscriptionPayload::encode(json::JsonWriter& w) const {
  w.set("action", action);
  w.set("predicate", predicate);
  w.set("level", level);
}

}  // namespace tessaran
