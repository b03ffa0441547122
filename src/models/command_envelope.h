// command_envelope.h: the closed vocabulary of remote-control commands.
//
// A CommandEnvelope names one simulator, stamps the command (`ts`, also its
// identity within a connection), may carry a control-lock token, and holds one
// CommandPayload. The host answers with a CommandAck that repeats `ts`.
// Values only; copy them freely between threads.
//
//   auto envelope = json::decodeText<CommandEnvelope>(R"({"v":1,"t":"home","ts":5,"udid":"A"})");
//   envelope.commandType() == CommandType::home
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"
#include "models/input_payloads.h"
#include "models/system_payloads.h"

namespace tessaran {

enum class CommandType {
  tap,
  doubleTap,
  press,
  drag,
  swipe,
  text,
  key,
  home,
  lock,
  rotate,
  shake,
  pasteClipboard,
  screenshot,
  multiTouch,
  pointerMove,
  pointerScroll,
  pushNotification,
  openURL,
  setLocation,
  setStatusBar,
  setPrivacy,
  setAppearance,
  eraseSimulator,
  appLifecycle,
  logSubscription,
};

template <>
struct RawEnumTable<CommandType> {
  static constexpr std::array entries{
      RawCase{CommandType::tap, "tap"},
      RawCase{CommandType::doubleTap, "doubleTap"},
      RawCase{CommandType::press, "press"},
      RawCase{CommandType::drag, "drag"},
      RawCase{CommandType::swipe, "swipe"},
      RawCase{CommandType::text, "text"},
      RawCase{CommandType::key, "key"},
      RawCase{CommandType::home, "home"},
      RawCase{CommandType::lock, "lock"},
      RawCase{CommandType::rotate, "rotate"},
      RawCase{CommandType::shake, "shake"},
      RawCase{CommandType::pasteClipboard, "pasteClipboard"},
      RawCase{CommandType::screenshot, "screenshot"},
      RawCase{CommandType::multiTouch, "multiTouch"},
      RawCase{CommandType::pointerMove, "pointerMove"},
      RawCase{CommandType::pointerScroll, "pointerScroll"},
      RawCase{CommandType::pushNotification, "pushNotification"},
      RawCase{CommandType::openURL, "openURL"},
      RawCase{CommandType::setLocation, "setLocation"},
      RawCase{CommandType::setStatusBar, "setStatusBar"},
      RawCase{CommandType::setPrivacy, "setPrivacy"},
      RawCase{CommandType::setAppearance, "setAppearance"},
      RawCase{CommandType::eraseSimulator, "eraseSimulator"},
      RawCase{CommandType::appLifecycle, "appLifecycle"},
      RawCase{CommandType::logSubscription, "logSubscription"},
  };
};

// One command's payload: the command type plus the record it carries. Build
// it through the named constructors, one per command type, so that the type
// and the record always agree.
class CommandPayload {
 public:
  // How a transport with two channels sends the command: continuous input goes
  // on the channel that never retransmits.
  enum class Delivery { reliable, fast };

  using Record = std::variant<EmptyPayload, TapPayload, PressPayload, DragPayload, SwipePayload, TextPayload,
                              KeyPayload, RotatePayload, MultiTouchPayload, PointerPayload, PointerScrollPayload,
                              PushNotificationPayload, OpenURLPayload, SetLocationPayload,
                              StatusBarOverridePayload, PrivacyPayload, AppearancePayload,
                              EraseSimulatorPayload, AppLifecyclePayload, LogSubscriptionPayload>;

  static CommandPayload tap(TapPayload p) { return {CommandType::tap, p}; }
  static CommandPayload doubleTap(TapPayload p) { return {CommandType::doubleTap, p}; }
  static CommandPayload press(PressPayload p) { return {CommandType::press, p}; }
  static CommandPayload drag(DragPayload p) { return {CommandType::drag, p}; }
  static CommandPayload swipe(SwipePayload p) { return {CommandType::swipe, p}; }
  static CommandPayload text(TextPayload p) { return {CommandType::text, std::move(p)}; }
  static CommandPayload key(KeyPayload p) { return {CommandType::key, p}; }
  static CommandPayload home() { return {CommandType::home, EmptyPayload{}}; }
  static CommandPayload lock() { return {CommandType::lock, EmptyPayload{}}; }
  static CommandPayload rotate(RotatePayload p) { return {CommandType::rotate, p}; }
  static CommandPayload shake() { return {CommandType::shake, EmptyPayload{}}; }
  static CommandPayload pasteClipboard() { return {CommandType::pasteClipboard, EmptyPayload{}}; }
  static CommandPayload screenshot() { return {CommandType::screenshot, EmptyPayload{}}; }
  static CommandPayload multiTouch(MultiTouchPayload p) { return {CommandType::multiTouch, std::move(p)}; }
  static CommandPayload pointerMove(PointerPayload p) { return {CommandType::pointerMove, p}; }
  static CommandPayload pointerScroll(PointerScrollPayload p) { return {CommandType::pointerScroll, p}; }
  static CommandPayload pushNotification(PushNotificationPayload p) { return {CommandType::pushNotification, std::move(p)}; }
  static CommandPayload openURL(OpenURLPayload p) { return {CommandType::openURL, std::move(p)}; }
  static CommandPayload setLocation(SetLocationPayload p) { return {CommandType::setLocation, p}; }
  static CommandPayload setStatusBar(StatusBarOverridePayload p) { return {CommandType::setStatusBar, std::move(p)}; }
  static CommandPayload setPrivacy(PrivacyPayload p) { return {CommandType::setPrivacy, std::move(p)}; }
  static CommandPayload setAppearance(AppearancePayload p) { return {CommandType::setAppearance, std::move(p)}; }
  static CommandPayload eraseSimulator(EraseSimulatorPayload p) { return {CommandType::eraseSimulator, std::move(p)}; }
  static CommandPayload appLifecycle(AppLifecyclePayload p) { return {CommandType::appLifecycle, std::move(p)}; }
  static CommandPayload logSubscription(LogSubscriptionPayload p) { return {CommandType::logSubscription, std::move(p)}; }

  CommandType commandType() const noexcept { return type_; }
  Delivery delivery() const noexcept;
  const Record& record() const noexcept { return record_; }

  // The carried record when it is a T, else nullptr.
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&record_);
  }

  bool operator==(const CommandPayload&) const = default;

  // Reads the record that `type` carries from the "payload" member's value
  // (which may be null or absent for the payload-less types).
  static CommandPayload decode(CommandType type, const json::Json* value, const json::CodingPath& path);
  json::Json encode(const json::CodingPath& path) const;

 private:
  CommandPayload(CommandType type, Record record) : type_(type), record_(std::move(record)) {}

  CommandType type_;
  Record record_;
};

struct CommandEnvelope {
  std::int64_t v = 1;
  std::int64_t ts = 0;
  std::string udid;
  CommandPayload payload = CommandPayload::home();
  std::optional<std::string> lockToken;

  CommandType commandType() const noexcept { return payload.commandType(); }

  bool operator==(const CommandEnvelope&) const = default;
  static CommandEnvelope decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct CommandAck {
  std::int64_t ts = 0;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> message;

  bool operator==(const CommandAck&) const = default;
  static CommandAck decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

}  // namespace tessaran
