// system_payloads.h: payloads of the system and app commands (push
// notifications, URLs, location, status bar, privacy, appearance, erase, app
// life cycle, log subscription). They carry the client's request only; the
// simctl queue decides what to run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"

namespace tessaran {

// Holds two plain texts with no optional part. Equality compares the notification byte by byte, so
// the same JSON with other spacing or key order counts as a different payload.
struct PushNotificationPayload {
  std::string bundleID;
  // The notification as JSON text, passed on unparsed.
  std::string payloadJSON;
  bool operator==(const PushNotificationPayload&) const = default;
  static PushNotificationPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// The URL stays text; this type neither parses nor normalises it.
struct OpenURLPayload {
  std::string url;
  bool operator==(const OpenURLPayload&) const = default;
  static OpenURLPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// A default value has mode set and no coordinates, so code that builds one fills in a position or
// switches to clear.
struct SetLocationPayload {
  enum class Mode { set, clear };
  Mode mode = Mode::set;
  std::optional<double> latitude;
  std::optional<double> longitude;
  // Coordinates compare as plain doubles, so a payload holding NaN is not equal even to itself.
  bool operator==(const SetLocationPayload&) const = default;
  static SetLocationPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};
// These texts are the spellings used in JSON, so changing one changes the message format, while
// renaming an enumerator alone does not. The specialisation has to be declared before the first
// code that would instantiate the table for this enum.
template <>
struct RawEnumTable<SetLocationPayload::Mode> {
  static constexpr std::array entries{RawCase{SetLocationPayload::Mode::set, "set"},
                                      RawCase{SetLocationPayload::Mode::clear, "clear"}};
};

// Each override stands alone. An unset member means that the sender gave no value, which differs
// from zero: cellularBars = 0 is a value of its own.
struct StatusBarOverridePayload {
  std::optional<std::string> time;
  std::optional<std::int64_t> battery;
  std::optional<std::int64_t> cellularBars;
  std::optional<std::int64_t> wifiBars;
  std::optional<std::string> dataNetwork;
  // A plain bool beside the optional overrides, so a payload can hold both a clear and new values;
  // the type does not rule that out.
  bool clear = false;
  bool operator==(const StatusBarOverridePayload&) const = default;
  static StatusBarOverridePayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct PrivacyPayload {
  enum class Action { grant, revoke, reset };
  Action action = Action::grant;
  // Free text, unlike the action, so another service name needs no change to this type.
  std::string service;
  std::optional<std::string> bundleID;
  bool operator==(const PrivacyPayload&) const = default;
  static PrivacyPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};
template <>
struct RawEnumTable<PrivacyPayload::Action> {
  static constexpr std::array entries{RawCase{PrivacyPayload::Action::grant, "grant"},
                                      RawCase{PrivacyPayload::Action::revoke, "revoke"},
                                      RawCase{PrivacyPayload::Action::reset, "reset"}};
};

// Both members are optional, so a request can name the style, the text size category, both or
// neither.
struct AppearancePayload {
  enum class Style { light, dark };
  std::optional<Style> style;
  std::optional<std::string> contentSizeCategory;
  bool operator==(const AppearancePayload&) const = default;
  static AppearancePayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};
template <>
struct RawEnumTable<AppearancePayload::Style> {
  static constexpr std::array entries{RawCase{AppearancePayload::Style::light, "light"},
                                      RawCase{AppearancePayload::Style::dark, "dark"}};
};

struct EraseSimulatorPayload {
  // The sender's explicit confirmation; the erase runs only when it is not empty.
  std::string confirmToken;
  bool operator==(const EraseSimulatorPayload&) const = default;
  static EraseSimulatorPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct AppLifecyclePayload {
  enum class Action { install, uninstall, launch, terminate, list };
  // The default is list, although install is the enumerator with value zero; a value-initialised
  // Action{} would be install, not this default.
  Action action = Action::list;
  std::optional<std::string> bundleID;
  std::optional<std::string> appPath;
  bool operator==(const AppLifecyclePayload&) const = default;
  static AppLifecyclePayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};
// Each of the five actions has its entry. A new enumerator needs one here as well, since the
// compiler does not tie the table to the enum.
template <>
struct RawEnumTable<AppLifecyclePayload::Action> {
  static constexpr std::array entries{
      RawCase{AppLifecyclePayload::Action::install, "install"},
      RawCase{AppLifecyclePayload::Action::uninstall, "uninstall"},
      RawCase{AppLifecyclePayload::Action::launch, "launch"},
      RawCase{AppLifecyclePayload::Action::terminate, "terminate"},
      RawCase{AppLifecyclePayload::Action::list, "list"}};
};

// The action is a closed choice of start or stop, while predicate and level are free text that
// this type does not interpret.
struct LogSubscriptionPayload {
  enum class Action { start, stop };
  Action action = Action::start;
  std::optional<std::string> predicate;
  std::optional<std::string> level;
  bool operator==(const LogSubscriptionPayload&) const = default;
  static LogSubscriptionPayload decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};
template <>
struct RawEnumTable<LogSubscriptionPayload::Action> {
  static constexpr std::array entries{RawCase{LogSubscriptionPayload::Action::start, "start"},
                                      RawCase{LogSubscriptionPayload::Action::stop, "stop"}};
};

}  // namespace tessaran
