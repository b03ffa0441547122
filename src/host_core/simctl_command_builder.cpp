/*
 * Translates a command envelope into the simctl argument lists that carry it out, without running
 * anything. plan() checks the UDID and lets a PlanBuilder switch on the command type; touch
 * commands also map window fractions to whole coordinates through SimctlCoordinateMapper. The
 * result is a plan of one or more invocations, each with an optional time-out and temporary file,
 * or nothing when the command has no simctl form or lacks a needed value.
 */
#include "host_core/simctl_command_builder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <type_traits>

#include "base/crypto/crypto.h"
#include "base/raw_enum.h"
#include "host_core/simctl_runner.h"

namespace tessaran {
namespace {

using Arguments = std::vector<std::string>;
using Timeout = std::optional<std::chrono::nanoseconds>;

// 2^63 is exact as a double, while the largest int64 is not. The range check therefore excludes
// this value itself with >=, and still accepts -2^63.
constexpr double kTwoToThe63 = 9223372036854775808.0;

// 2.5 gives 3 and -2.5 gives -3. NaN, infinities and values outside int64 give nothing, because
// casting them would be undefined behaviour.
std::optional<std::int64_t> nearestInteger(double value) {
  double rounded = std::round(value);  // halves away from zero
  if (!std::isfinite(rounded) || rounded < -kTwoToThe63 || rounded >= kTwoToThe63) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

// Builds the plan for one envelope. It holds references to the settings, envelope and bounds, so
// it must not outlive them; plan() uses it as a temporary within one expression.
class PlanBuilder {
 public:
  PlanBuilder(const SimctlCommandBuilder& settings, const CommandEnvelope& envelope,
              const std::optional<WindowBounds>& bounds)
      : settings_(settings), envelope_(envelope), bounds_(bounds) {}

  std::optional<SimctlInvocationPlan> build() const {
    const auto& payload = envelope_.payload;
    switch (payload.commandType()) {
      case CommandType::tap:
        return touch(payload.as<TapPayload>(), tapOperation);
      case CommandType::doubleTap: {
        // A double tap carries a TapPayload too, so it is built as a tap and its one invocation is
        // then repeated, with the settings' delay between the two.
        auto plan = touch(payload.as<TapPayload>(), tapOperation);
        if (plan) {
          plan->invocations.push_back(plan->invocations.front());
          plan->interCommandDelay = settings_.doubleTapDelay;
        }
        return plan;
      }
      case CommandType::press:
        return touch(payload.as<PressPayload>(), pressOperation);
      case CommandType::drag:
        return touch(payload.as<DragPayload>(), strokeOperation<DragPayload>);
      case CommandType::swipe:
        return touch(payload.as<SwipePayload>(), strokeOperation<SwipePayload>);
      case CommandType::text:
        // as() gives null when the payload is of another kind than the command type says; such an
        // envelope gets no plan. The cases below follow the same pattern.
        if (const auto* text = payload.as<TextPayload>()) return single(io({"key", text->text}));
        return std::nullopt;
      case CommandType::key:
        if (const auto* key = payload.as<KeyPayload>()) {
          return single(io({"key", decimal(key->keyCode), decimal(key->modifiers)}));
        }
        return std::nullopt;
      case CommandType::home:
        return single(io({"button", "home"}));
      case CommandType::lock:
        return single(io({"button", "lock"}));
      case CommandType::rotate:
        if (const auto* rotate = payload.as<RotatePayload>()) {
          return single(simctl({"ui", envelope_.udid, "rotate", std::string(rawValue(rotate->orientation))}));
        }
        return std::nullopt;
      case CommandType::shake:
        return single(io({"shake"}));
      case CommandType::screenshot:
        // "-" as the file name sends the image to standard output, so no temporary file is needed.
        return single(io({"screenshot", "-"}));
      case CommandType::pushNotification:
        if (const auto* push = payload.as<PushNotificationPayload>()) return pushNotification(*push);
        return std::nullopt;
      case CommandType::openURL:
        if (const auto* open = payload.as<OpenURLPayload>()) {
          return single(simctl({"openurl", envelope_.udid, open->url}, settings_.qaActionTimeout));
        }
        return std::nullopt;
      case CommandType::setLocation:
        if (const auto* location = payload.as<SetLocationPayload>()) return setLocation(*location);
        return std::nullopt;
      case CommandType::setStatusBar:
        if (const auto* statusBar = payload.as<StatusBarOverridePayload>()) return setStatusBar(*statusBar);
        return std::nullopt;
      case CommandType::setPrivacy:
        if (const auto* privacy = payload.as<PrivacyPayload>()) return setPrivacy(*privacy);
        return std::nullopt;
      case CommandType::setAppearance:
        if (const auto* appearance = payload.as<AppearancePayload>()) return setAppearance(*appearance);
        return std::nullopt;
      case CommandType::eraseSimulator:
        // Erasing needs a non-empty confirmation token; with an empty one there is no plan.
        if (const auto* erase = payload.as<EraseSimulatorPayload>(); erase && !erase->confirmToken.empty()) {
          return single(simctl({"erase", envelope_.udid}, settings_.eraseTimeout));
        }
        return std::nullopt;
      case CommandType::appLifecycle:
        if (const auto* lifecycle = payload.as<AppLifecyclePayload>()) return appLifecycle(*lifecycle);
        return std::nullopt;
      // These types have no simctl invocation here. They are listed by name, without a default
      // label, so the compiler can warn when a new command type is not handled.
      case CommandType::pasteClipboard:
      case CommandType::multiTouch:
      case CommandType::pointerMove:
      case CommandType::pointerScroll:
      case CommandType::logSubscription:
        return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  static std::optional<Arguments> tapOperation(const TapPayload& tap, const WindowBounds& bounds) {
    auto at = SimctlCoordinateMapper::point(tap.x, tap.y, bounds);
    if (!at) return std::nullopt;
    return Arguments{"tap", decimal(at->x), decimal(at->y)};
  }

  static std::optional<Arguments> pressOperation(const PressPayload& press, const WindowBounds& bounds) {
    auto at = SimctlCoordinateMapper::point(press.x, press.y, bounds);
    if (!at) return std::nullopt;
    return Arguments{"press", decimal(at->x), decimal(at->y), decimal(press.durationMs)};
  }

  // Drags and swipes: the same form under their own names.
  template <class Payload>
  static std::optional<Arguments> strokeOperation(const Payload& stroke, const WindowBounds& bounds) {
    // Both ends must map to whole coordinates; one that cannot drops the whole stroke. A swipe
    // from (10, 20) to (10, 200) over 300 ms becomes "swipe 10 20 10 200 300".
    auto from = SimctlCoordinateMapper::point(stroke.fromX, stroke.fromY, bounds);
    auto to = SimctlCoordinateMapper::point(stroke.toX, stroke.toY, bounds);
    if (!from || !to) return std::nullopt;
    const char* gesture = std::is_same_v<Payload, DragPayload> ? "drag" : "swipe";
    return Arguments{gesture, decimal(from->x), decimal(from->y), decimal(to->x), decimal(to->y),
                     decimal(stroke.durationMs)};
  }

  // A command at points of the window: none without the window's bounds.
  template <class Payload, class Make>
  std::optional<SimctlInvocationPlan> touch(const Payload* payload, Make make) const {
    // Without bounds the fractions cannot be placed on the screen. The make function returns only
    // the operation's words; io() adds what goes before them.
    if (!payload || !bounds_) return std::nullopt;
    auto operation = make(*payload, *bounds_);
    if (!operation) return std::nullopt;
    return single(io(std::move(*operation)));
  }

  // Puts "io" and the UDID in front of the operation, and simctl() then adds its own name: {"tap",
  // "300", "250"} ends as "simctl io <udid> tap 300 250". No time-out is set on this path.
  SimctlInvocation io(Arguments operation) const {
    Arguments arguments{"io", envelope_.udid};
    arguments.insert(arguments.end(), std::make_move_iterator(operation.begin()),
                     std::make_move_iterator(operation.end()));
    return simctl(std::move(arguments));
  }

  SimctlInvocation simctl(Arguments arguments, Timeout timeout = std::nullopt) const {
    arguments.insert(arguments.begin(), "simctl");
    return SimctlInvocation{.udid = envelope_.udid, .arguments = std::move(arguments), .timeout = timeout};
  }

  static SimctlInvocationPlan single(SimctlInvocation invocation) {
    SimctlInvocationPlan plan;
    plan.invocations.push_back(std::move(invocation));
    return plan;
  }

  // The payload goes to simctl as a file. The same path stands in the arguments and in
  // temporaryFile, and the two must agree; nothing is written here, the plan only carries the
  // contents.
  SimctlInvocationPlan pushNotification(const PushNotificationPayload& push) const {
    auto path = settings_.temporaryFilePath("tessaran-push", "apns");
    auto invocation = simctl({"push", envelope_.udid, push.bundleID, path}, settings_.qaActionTimeout);
    invocation.temporaryFile = SimctlInvocation::TempFile{.path = path, .contents = push.payloadJSON};
    return single(std::move(invocation));
  }

  std::optional<SimctlInvocationPlan> setLocation(const SetLocationPayload& location) const {
    if (location.mode == SetLocationPayload::Mode::clear) {
      return single(simctl({"location", envelope_.udid, "clear"}, settings_.qaActionTimeout));
    }
    // Setting a location needs both coordinates. They are joined by a comma into a single
    // argument, for example "52.0,13.5".
    if (!location.latitude || !location.longitude) return std::nullopt;
    auto coordinate = simctlDecimalText(*location.latitude) + "," + simctlDecimalText(*location.longitude);
    return single(simctl({"location", envelope_.udid, "set", coordinate}, settings_.qaActionTimeout));
  }

  std::optional<SimctlInvocationPlan> setStatusBar(const StatusBarOverridePayload& statusBar) const {
    if (statusBar.clear) return single(simctl({"status_bar", envelope_.udid, "clear"}, settings_.qaActionTimeout));
    Arguments arguments{"status_bar", envelope_.udid, "override"};
    // Remembers the length before any option is added. If it is unchanged after the checks below,
    // no field was set, and there is no plan instead of an "override" with nothing to override.
    std::size_t overrides = arguments.size();
    auto add = [&arguments](const char* option, std::string value) {
      arguments.push_back(option);
      arguments.push_back(std::move(value));
    };
    if (statusBar.time) add("--time", *statusBar.time);
    if (statusBar.battery) add("--batteryLevel", decimal(*statusBar.battery));
    if (statusBar.cellularBars) add("--cellularBars", decimal(*statusBar.cellularBars));
    if (statusBar.wifiBars) add("--wifiBars", decimal(*statusBar.wifiBars));
    if (statusBar.dataNetwork) add("--dataNetwork", *statusBar.dataNetwork);
    if (arguments.size() == overrides) return std::nullopt;
    return single(simctl(std::move(arguments), settings_.qaActionTimeout));
  }

  SimctlInvocationPlan setPrivacy(const PrivacyPayload& privacy) const {
    Arguments arguments{"privacy", envelope_.udid, std::string(rawValue(privacy.action)), privacy.service};
    // The bundle id is optional and comes last, so without one the command simply ends after the
    // service.
    if (privacy.bundleID) arguments.push_back(*privacy.bundleID);
    return single(simctl(std::move(arguments), settings_.qaActionTimeout));
  }

  std::optional<SimctlInvocationPlan> setAppearance(const AppearancePayload& appearance) const {
    // Style and content size are separate simctl commands, so a payload with both gives two
    // invocations, style first; one with neither gives no plan.
    SimctlInvocationPlan plan;
    if (appearance.style) {
      plan.invocations.push_back(simctl({"ui", envelope_.udid, "appearance", std::string(rawValue(*appearance.style))},
                                        settings_.qaActionTimeout));
    }
    if (appearance.contentSizeCategory) {
      plan.invocations.push_back(
          simctl({"ui", envelope_.udid, "content_size", *appearance.contentSizeCategory}, settings_.qaActionTimeout));
    }
    if (plan.invocations.empty()) return std::nullopt;
    return plan;
  }

  std::optional<SimctlInvocationPlan> appLifecycle(const AppLifecyclePayload& lifecycle) const {
    using Action = AppLifecyclePayload::Action;
    // Listing needs neither a bundle id nor a path, and installing needs only the path, so both
    // are dealt with before the bundle id is required.
    if (lifecycle.action == Action::list) {
      return single(simctl({"listapps", envelope_.udid}, settings_.qaActionTimeout));
    }
    if (lifecycle.action == Action::install) {
      if (!lifecycle.appPath) return std::nullopt;
      return single(simctl({"install", envelope_.udid, *lifecycle.appPath}, settings_.appInstallTimeout));
    }
    if (!lifecycle.bundleID) return std::nullopt;
    // For the remaining actions the raw value of the enum serves as the simctl subcommand, so
    // changing those raw values changes the command that is run.
    return single(simctl({std::string(rawValue(lifecycle.action)), envelope_.udid, *lifecycle.bundleID},
                         settings_.qaActionTimeout));
  }

  const SimctlCommandBuilder& settings_;
  const CommandEnvelope& envelope_;
  const std::optional<WindowBounds>& bounds_;
};

}  // namespace

namespace SimctlCoordinateMapper {

// Maps a fraction of the window to a point: with bounds.x = 100 and width = 400, x = 0.5 gives
// 300. Fractions are not clamped, so x = 1.5 gives 700, beyond the right edge.
std::optional<SimctlPoint> point(double x, double y, const WindowBounds& bounds) {
  auto px = nearestInteger(bounds.x + x * bounds.width);
  auto py = nearestInteger(bounds.y + y * bounds.height);
  if (!px || !py) return std::nullopt;
  return SimctlPoint{*px, *py};
}

}  // namespace SimctlCoordinateMapper

// Tells whether a text value starts with "-" and so could be read by simctl as an option: a bundle
// id "-x" counts, "com.example" does not. Absent and empty values do not count, and payloads of
// kinds not tested here give false.
bool hasOptionLikeValue(const CommandEnvelope& envelope) {
  auto optionLike = [](const std::optional<std::string>& value) { return value && value->starts_with('-'); };
  const auto& payload = envelope.payload;
  if (const auto* push = payload.as<PushNotificationPayload>()) return optionLike(push->bundleID);
  if (const auto* open = payload.as<OpenURLPayload>()) return optionLike(open->url);
  if (const auto* privacy = payload.as<PrivacyPayload>()) {
    return optionLike(privacy->service) || optionLike(privacy->bundleID);
  }
  if (const auto* lifecycle = payload.as<AppLifecyclePayload>()) {
    return optionLike(lifecycle->bundleID) || optionLike(lifecycle->appPath);
  }
  if (const auto* appearance = payload.as<AppearancePayload>()) return optionLike(appearance->contentSizeCategory);
  if (const auto* statusBar = payload.as<StatusBarOverridePayload>()) {
    return optionLike(statusBar->time) || optionLike(statusBar->dataNetwork);
  }
  return false;
}

// Writes a double in plain notation without an exponent: 0.0000001 stays "0.0000001". to_chars
// picks the shortest digits that read back as the same value and ignores the locale, so the
// separator is a point even where the locale uses a comma.
std::string simctlDecimalText(double value) {
  // Plain notation of the largest and the smallest doubles takes about 330 digits.
  std::array<char, 400> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(value);
  std::string text(buffer.data(), end);
  // Whole numbers come out of to_chars without a fraction, so 52 becomes "52.0". Infinity and NaN
  // are left as they are.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::optional<SimctlInvocationPlan> SimctlCommandBuilder::plan(const CommandEnvelope& envelope,
                                                               const std::optional<WindowBounds>& windowBounds) const {
  // The UDID goes into the arguments of every invocation, so its form is checked once, before any
  // of them is built.
  if (!isSimulatorUDID(envelope.udid)) return std::nullopt;
  return PlanBuilder(*this, envelope, windowBounds).build();
}

// Only makes a path; no file is created. The random UUID keeps the names of pushes planned at the
// same time apart, as in "tessaran-push-<uuid>.apns".
std::string SimctlCommandBuilder::temporaryFilePath(std::string_view prefix, std::string_view fileExtension) const {
  std::filesystem::path folder;
  if (temporaryFolder) {
    folder = *temporaryFolder;
  } else {
    std::error_code error;
    // The overload with an error code does not throw when the system's folder cannot be found;
    // "/tmp" then takes its place.
    folder = std::filesystem::temp_directory_path(error);
    if (error) folder = "/tmp";
  }
  auto name = std::string(prefix) + "-" + crypto::randomUUID() + "." + std::string(fileExtension);
  return (folder / name).string();
}

}  // namespace tessaran
