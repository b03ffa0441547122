/*
 * Checks how a command envelope is turned into argument lists for simctl, as data only: nothing
 * here launches a process. A planned invocation names the device, its arguments, an optional
 * timeout and, for a push, a temporary file. A table drives most cases, where an absent plan means
 * the command has no simctl form here or lacks something it needs. The last tests cover the
 * mapping from window fractions to whole points and the text form of decimals.
 */
#include "host_core/simctl_command_builder.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <limits>

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

// Has the 8-4-4-4-12 hex form that the builder asks of a udid; with a device word or a shortened
// id it gives no plan at all.
const std::string U = "5C3D5B2E-7F21-4A57-9B3C-2D1E0F9A8B7C";
// A nonzero origin makes a missing offset visible: (0.5, 0.25) maps to 100 + 195 = 295 and 50 +
// 211 = 261.
const WindowBounds kBounds{.x = 100, .y = 50, .width = 390, .height = 844};

CommandEnvelope envelope(CommandPayload payload, std::string udid = U) {
  return CommandEnvelope{.v = 1, .ts = 7, .udid = std::move(udid), .payload = std::move(payload)};
}

SimctlInvocation line(Arguments arguments, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  return SimctlInvocation{.udid = U, .arguments = std::move(arguments), .timeout = timeout};
}

SimctlInvocationPlan single(SimctlInvocation invocation) { return SimctlInvocationPlan{{std::move(invocation)}}; }

// bounds comes last with a default so that a row can leave it out; a row with std::nullopt after
// its expected plan runs with no window bounds. An expected value of std::nullopt means the
// builder must give no plan.
struct PlanCase {
  const char* name;
  CommandPayload payload;
  std::optional<SimctlInvocationPlan> expected;
  std::optional<WindowBounds> bounds = kBounds;
};

// A push is not in the table because its file path is new on each call, so no fixed plan could
// match it; the next test covers it.
TEST(SimctlCommandBuilder, PlansEveryCommandType) {
  const SimctlCommandBuilder builder;  // 50 ms, 8 s, 45 s, 60 s
  const auto qa = 8s;
  using Lifecycle = AppLifecyclePayload::Action;
  // Commands with a position need bounds, while home gets its plan without them. A drag from (0,
  // 0) to (1, 1) runs from 100, 50 to 490, 894, and a duration such as -5 passes through
  // unchanged. Text stays one argument, so spaces and semicolons do not split it. When clear is
  // set, the status bar time is ignored. An appearance with both a style and a size becomes two
  // invocations in that order. Install needs a path and launch a bundle id; neither can stand in
  // for the other.
  for (const auto& c : std::vector<PlanCase>{
           {"Tap", CommandPayload::tap({0.5, 0.25}), single(line({"simctl", "io", U, "tap", "295", "261"}))},
           {"TapWithoutBounds", CommandPayload::tap({0.5, 0.25}), std::nullopt, std::nullopt},
           {"DoubleTap", CommandPayload::doubleTap({0.5, 0.25}),
            SimctlInvocationPlan{{line({"simctl", "io", U, "tap", "295", "261"}),
                                  line({"simctl", "io", U, "tap", "295", "261"})},
                                 50ms}},
           {"DoubleTapWithoutBounds", CommandPayload::doubleTap({0.5, 0.25}), std::nullopt, std::nullopt},
           {"Press", CommandPayload::press({0, 1, 750}), single(line({"simctl", "io", U, "press", "100", "894", "750"}))},
           {"PressWithoutBounds", CommandPayload::press({0, 1, 750}), std::nullopt, std::nullopt},
           {"Drag", CommandPayload::drag({0, 0, 1, 1, 300}),
            single(line({"simctl", "io", U, "drag", "100", "50", "490", "894", "300"}))},
           {"DragWithoutBounds", CommandPayload::drag({0, 0, 1, 1, 300}), std::nullopt, std::nullopt},
           {"Swipe", CommandPayload::swipe({1, 0.5, 0, 0.5, -5}),
            single(line({"simctl", "io", U, "swipe", "490", "472", "100", "472", "-5"}))},
           {"SwipeWithoutBounds", CommandPayload::swipe({1, 0.5, 0, 0.5, 5}), std::nullopt, std::nullopt},
           {"Text", CommandPayload::text({"hello world; rm -rf /"}),
            single(line({"simctl", "io", U, "key", "hello world; rm -rf /"}))},
           {"EmptyText", CommandPayload::text({""}), single(line({"simctl", "io", U, "key", ""}))},
           {"Key", CommandPayload::key({4, -1}), single(line({"simctl", "io", U, "key", "4", "-1"}))},
           {"Home", CommandPayload::home(), single(line({"simctl", "io", U, "button", "home"})), std::nullopt},
           {"Lock", CommandPayload::lock(), single(line({"simctl", "io", U, "button", "lock"}))},
           {"Rotate", CommandPayload::rotate({SimulatorOrientation::landscapeRight}),
            single(line({"simctl", "ui", U, "rotate", "landscapeRight"}))},
           {"Shake", CommandPayload::shake(), single(line({"simctl", "io", U, "shake"}))},
           {"Screenshot", CommandPayload::screenshot(), single(line({"simctl", "io", U, "screenshot", "-"}))},
           {"OpenURL", CommandPayload::openURL({"https://example.com/a b"}),
            single(line({"simctl", "openurl", U, "https://example.com/a b"}, qa))},
           {"LocationSet", CommandPayload::setLocation({SetLocationPayload::Mode::set, 37.7749, -122.0}),
            single(line({"simctl", "location", U, "set", "37.7749,-122.0"}, qa))},
           {"LocationWholeNumbers", CommandPayload::setLocation({SetLocationPayload::Mode::set, 48, 0.00001}),
            single(line({"simctl", "location", U, "set", "48.0,0.00001"}, qa))},
           {"LocationWithoutLongitude", CommandPayload::setLocation({SetLocationPayload::Mode::set, 48, std::nullopt}),
            std::nullopt},
           {"LocationClear", CommandPayload::setLocation({SetLocationPayload::Mode::clear, std::nullopt, std::nullopt}),
            single(line({"simctl", "location", U, "clear"}, qa))},
           {"StatusBarClear", CommandPayload::setStatusBar({.time = "9:41", .clear = true}),
            single(line({"simctl", "status_bar", U, "clear"}, qa))},
           {"StatusBarWifiOnly", CommandPayload::setStatusBar({.wifiBars = 3}),
            single(line({"simctl", "status_bar", U, "override", "--wifiBars", "3"}, qa))},
           {"StatusBarEverything",
            CommandPayload::setStatusBar(
                {.time = "9:41", .battery = 100, .cellularBars = 4, .wifiBars = 3, .dataNetwork = "5g"}),
            single(line({"simctl", "status_bar", U, "override", "--time", "9:41", "--batteryLevel", "100",
                         "--cellularBars", "4", "--wifiBars", "3", "--dataNetwork", "5g"},
                        qa))},
           {"StatusBarNothing", CommandPayload::setStatusBar({}), std::nullopt},
           {"PrivacyWithBundle", CommandPayload::setPrivacy({PrivacyPayload::Action::grant, "photos", "com.example"}),
            single(line({"simctl", "privacy", U, "grant", "photos", "com.example"}, qa))},
           {"PrivacyReset", CommandPayload::setPrivacy({PrivacyPayload::Action::reset, "all", std::nullopt}),
            single(line({"simctl", "privacy", U, "reset", "all"}, qa))},
           {"AppearanceBoth", CommandPayload::setAppearance({AppearancePayload::Style::dark, "extra-large"}),
            SimctlInvocationPlan{{line({"simctl", "ui", U, "appearance", "dark"}, qa),
                                  line({"simctl", "ui", U, "content_size", "extra-large"}, qa)}}},
           {"AppearanceSizeOnly", CommandPayload::setAppearance({std::nullopt, "large"}),
            single(line({"simctl", "ui", U, "content_size", "large"}, qa))},
           {"AppearanceNothing", CommandPayload::setAppearance({}), std::nullopt},
           {"Erase", CommandPayload::eraseSimulator({"yes"}), single(line({"simctl", "erase", U}, 60s))},
           {"EraseUnconfirmed", CommandPayload::eraseSimulator({""}), std::nullopt},
           {"Install", CommandPayload::appLifecycle({Lifecycle::install, std::nullopt, "/tmp/Demo.app"}),
            single(line({"simctl", "install", U, "/tmp/Demo.app"}, 45s))},
           {"InstallEmptyPath", CommandPayload::appLifecycle({Lifecycle::install, std::nullopt, ""}),
            single(line({"simctl", "install", U, ""}, 45s))},
           {"InstallWithoutPath", CommandPayload::appLifecycle({Lifecycle::install, "com.example", std::nullopt}),
            std::nullopt},
           {"Uninstall", CommandPayload::appLifecycle({Lifecycle::uninstall, "com.example", std::nullopt}),
            single(line({"simctl", "uninstall", U, "com.example"}, qa))},
           {"Launch", CommandPayload::appLifecycle({Lifecycle::launch, "com.example", std::nullopt}),
            single(line({"simctl", "launch", U, "com.example"}, qa))},
           {"Terminate", CommandPayload::appLifecycle({Lifecycle::terminate, "com.example", std::nullopt}),
            single(line({"simctl", "terminate", U, "com.example"}, qa))},
           {"LaunchWithoutBundle", CommandPayload::appLifecycle({Lifecycle::launch, std::nullopt, "/x.app"}),
            std::nullopt},
           {"ListApps", CommandPayload::appLifecycle({Lifecycle::list, std::nullopt, std::nullopt}),
            single(line({"simctl", "listapps", U}, qa))},
           {"PasteClipboard", CommandPayload::pasteClipboard(), std::nullopt},
           {"MultiTouch", CommandPayload::multiTouch({}), std::nullopt},
           {"PointerMove", CommandPayload::pointerMove({}), std::nullopt},
           {"PointerScroll", CommandPayload::pointerScroll({}), std::nullopt},
           {"LogSubscription", CommandPayload::logSubscription({}), std::nullopt},
       }) {
    EXPECT_EQ(builder.plan(envelope(c.payload), c.bounds), c.expected) << c.name;
  }
}

TEST(SimctlCommandBuilder, PushWritesItsPayloadToANewTemporaryFile) {
  // A timeout other than the default 8 s, so the check on push.timeout proves that a push takes
  // its limit from this field.
  SimctlCommandBuilder builder{.qaActionTimeout = 5s, .temporaryFolder = "/private/tmp"};
  auto payload = CommandPayload::pushNotification({"com.example", R"({"aps":{"alert":"hi"}})"});
  auto first = builder.plan(envelope(payload), std::nullopt);
  // The same payload planned twice must name two files, or overlapping pushes could overwrite each
  // other's payload.
  auto second = builder.plan(envelope(payload), std::nullopt);
  ASSERT_TRUE(first && second);
  const auto& push = first->invocations.at(0);
  ASSERT_TRUE(push.temporaryFile);
  // The name holds a version 4 UUID in capitals: the third group starts with 4 and the fourth with
  // 8, 9, A or B.
  EXPECT_THAT(push.temporaryFile->path,
              MatchesRegex("/private/tmp/tessaran-push-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.apns"));
  EXPECT_EQ(push.temporaryFile->contents, R"({"aps":{"alert":"hi"}})");
  EXPECT_THAT(push.arguments, ElementsAre("simctl", "push", U, "com.example", push.temporaryFile->path));
  EXPECT_EQ(push.timeout, 5s);
  EXPECT_NE(second->invocations.at(0).temporaryFile->path, push.temporaryFile->path);
  // Without a folder of its own, the system's temporary folder.
  EXPECT_THAT(SimctlCommandBuilder{}.temporaryFilePath("tessaran-push", "apns"),
              MatchesRegex((std::filesystem::temp_directory_path() / "tessaran-push-[-0-9A-F]{36}\\.apns").string()));
}

// Erase comes with its confirmation and both commands have bounds, so the udid is the only reason
// left for refusing. Words such as booted are selectors that simctl accepts in place of a udid, so
// letting them through could erase a device nobody named, and -h could be read as an option.
TEST(SimctlCommandBuilder, NoPlanForADeviceSelectorOrMalformedUDID) {
  const SimctlCommandBuilder builder;
  for (const char* udid : {"all", "booted", "-h", "", "5C3D5B2E-7F21-4A57-9B3C-2D1E0F9A8B7", "../../etc"}) {
    EXPECT_FALSE(builder.plan(envelope(CommandPayload::eraseSimulator({"yes"}), udid), kBounds)) << udid;
    EXPECT_FALSE(builder.plan(envelope(CommandPayload::home(), udid), kBounds)) << udid;
  }
  // Lower case hex is accepted and passed on as written, not changed to capitals.
  auto lowerCase = "5c3d5b2e-7f21-4a57-9b3c-2d1e0f9a8b7c";
  auto plan = builder.plan(envelope(CommandPayload::home(), lowerCase), kBounds);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->invocations.at(0).udid, lowerCase);
}

// Each result is the window origin plus the fraction times the size, rounded. Fractions outside 0
// to 1 are not pulled back: with kBounds, (2, -1) gives 100 + 780 = 880 and 50 - 844 = -794.
TEST(SimctlCoordinateMapper, RoundsHalvesAwayFromZeroAndDoesNotClamp) {
  const WindowBounds origin{.x = 0, .y = 0, .width = 21, .height = 21};
  EXPECT_EQ(SimctlCoordinateMapper::point(0.5, -0.5, origin), (SimctlPoint{11, -11}));  // 10.5 and -10.5
  EXPECT_EQ(SimctlCoordinateMapper::point(0.5, 0.25, kBounds), (SimctlPoint{295, 261}));
  EXPECT_EQ(SimctlCoordinateMapper::point(2, -1, kBounds), (SimctlPoint{880, -794}));
}

TEST(SimctlCoordinateMapper, CoordinatesBeyondSixtyFourBitsGiveNoPlan) {
  const double huge = 1e300;
  // 390 times 1e300 is still a finite double but fits no 64-bit integer, and converting such a
  // value in C++ is undefined behaviour, so it must be caught before the conversion.
  EXPECT_FALSE(SimctlCoordinateMapper::point(huge, 0.5, kBounds));
  EXPECT_FALSE(SimctlCoordinateMapper::point(0.5, std::numeric_limits<double>::infinity(), kBounds));
  EXPECT_FALSE(SimctlCoordinateMapper::point(std::numeric_limits<double>::quiet_NaN(), 0.5, kBounds));
  // The limits are uneven: 2 to the power 63 is one more than the largest int64_t and is refused,
  // while its negative is exactly the smallest value and is accepted.
  EXPECT_FALSE(SimctlCoordinateMapper::point(9223372036854775808.0, 0, WindowBounds{.width = 1, .height = 1}));
  EXPECT_EQ(SimctlCoordinateMapper::point(-9223372036854775808.0, 0, WindowBounds{.width = 1, .height = 1}),
            (SimctlPoint{std::numeric_limits<std::int64_t>::min(), 0}));
  EXPECT_FALSE(SimctlCommandBuilder{}.plan(envelope(CommandPayload::tap({huge, 0.5})), kBounds));
  // Only the end point is out of range here; one bad coordinate is enough to drop the whole
  // command.
  EXPECT_FALSE(SimctlCommandBuilder{}.plan(envelope(CommandPayload::swipe({0, 0, huge, 0, 1})), kBounds));
}

// Keeps at least one decimal, so 48 becomes 48.0, and writes very small and very large values out
// in full with no exponent: 1e-5 is 0.00001 and 1e16 is a 1 with sixteen zeros before the point.
// The set location rows in the table expect this form.
TEST(SimctlDecimalText, ShortestPlainTextThatReadsBack) {
  EXPECT_EQ(simctlDecimalText(48), "48.0");
  EXPECT_EQ(simctlDecimalText(37.7749), "37.7749");
  EXPECT_EQ(simctlDecimalText(-122.4194), "-122.4194");
  EXPECT_EQ(simctlDecimalText(0.1), "0.1");
  // Negative zero keeps its sign, so that reading the text gives back the same value, sign
  // included.
  EXPECT_EQ(simctlDecimalText(-0.0), "-0.0");
  EXPECT_EQ(simctlDecimalText(1e-5), "0.00001");
  EXPECT_EQ(simctlDecimalText(1e16), "10000000000000000.0");
}

}  // namespace
}  // namespace tessaran
