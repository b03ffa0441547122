/*
 * Table-driven tests for the plain functions behind the main window: status pill, simulator tiles
 * and grid, readiness rows, health banner, connect pane and device menu. They build small inputs,
 * such as a HostRuntimeValues::Snapshot or a simulator list, pass them straight to a rule and
 * compare the returned texts, colours and order, so no window or running server is needed.
 * Expected texts are spelled out almost everywhere, so a change of wording fails here. The tests
 * share no state beyond the three helpers at the top, which return fresh values.
 */
#include "host_app/ui/workspace_rules.h"

#include <gtest/gtest.h>

#include "host_app/host_runtime_health.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using Level = Values::HealthLevel;

// The defaults describe a shut-down iOS simulator, so a test spells out a state or runtime just
// where its outcome depends on one.
SimulatorTargetSummary simulatorSummary(std::string udid, std::string name, SimulatorState state = SimulatorState::shutdown,
                                 std::string runtime = "iOS 26.0") {
  SimulatorTargetSummary target;
  target.udid = std::move(udid);
  target.name = std::move(name);
  target.runtime = std::move(runtime);
  target.state = state;
  return target;
}

// Reduces a list to its identifiers, so one comparison checks both which simulators remain and in
// what order.
std::vector<std::string> udids(const std::vector<SimulatorTargetSummary>& targets) {
  std::vector<std::string> result;
  for (const auto& target : targets) result.push_back(target.udid);
  return result;
}

// Server, pairing code and LAN address are filled in, which is enough for a QR code. Health checks
// and Xcode info are left for the test to add, since the readiness rows depend on them.
Values::Snapshot runningSnapshot() {
  Values::Snapshot snapshot;
  snapshot.serverState = Values::Running{4280, Values::ServerTransport::https};
  snapshot.pairingCode = "123456";
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  return snapshot;
}

// Parsing is exact: another case, a trailing space or an empty string gives nullopt, not a near
// match.
TEST(WorkspaceRules, DestinationsParseOnlyTheirExactRawValues) {
  EXPECT_EQ(fromRaw<WorkspaceDestination>("connect"), WorkspaceDestination::connect);
  EXPECT_EQ(fromRaw<WorkspaceDestination>("simulators"), WorkspaceDestination::simulators);
  for (const char* text : {"Simulators", "connect ", "", "device"}) {
    EXPECT_EQ(fromRaw<WorkspaceDestination>(text), std::nullopt) << text;
  }
  // A name made of spaces counts as missing and gets the fallback name, while a real name passes
  // through unchanged.
  EXPECT_EQ(placeholderSnapshot("  ").hostDisplayName, "Tessaran Host");
  EXPECT_EQ(placeholderSnapshot("Build box").hostDisplayName, "Build box");
  // The expected side is wrapped in ServerState because variants compare with variants; a bare
  // Idle would not match the operator.
  EXPECT_EQ(placeholderSnapshot("x").serverState, Values::ServerState(Values::Idle{}));
}

// The snapshots here carry no health checks, so the server state and the viewer counts alone
// decide the result.
TEST(WorkspaceRules, StatusPillFollowsTheServerStateAndViewers) {
  struct Case {
    Values::ServerState state;
    // Viewers per simulator. The pill reports their sum: A with 2 and B with 1 gives "3 viewers".
    std::map<std::string, std::size_t> viewers;
    const char* title;
    const char* help;
    ColorRole dot;
    bool breathing;
    const char* accessibility;
  };
  // The viewer part is appended to the help text as it stands, hence "4280., 3 viewers" with the
  // full stop kept. A sum of 0, as in the Starting case, appends nothing, and an empty failure
  // message still leaves "Server failed: " with its trailing space.
  const Case cases[] = {
      {Values::Running{4280, Values::ServerTransport::http}, {}, "HTTP :4280", "Server is running on HTTP port 4280.",
       ColorRole::success, true, "Server is running on HTTP port 4280."},
      {Values::Running{4280, Values::ServerTransport::https}, {{"A", 2}, {"B", 1}}, "HTTPS :4280",
       "Server is running on HTTPS port 4280.", ColorRole::success, true,
       "Server is running on HTTPS port 4280., 3 viewers"},
      {Values::Failed{""}, {{"A", 1}}, "Error", "Server failed: ", ColorRole::danger, false,
       "Server failed: , 1 viewer"},
      {Values::Starting{}, {{"A", 0}}, "Starting…", "Server is starting up.", ColorRole::warning, false,
       "Server is starting up."},
      {Values::Idle{}, {}, "Idle", "Server has not started yet.", ColorRole::warning, false,
       "Server has not started yet."},
  };
  for (const auto& c : cases) {
    Values::Snapshot snapshot;
    snapshot.serverState = c.state;
    snapshot.viewerCounts = c.viewers;
    const auto pill = statusPill(snapshot);
    EXPECT_EQ(pill.title, c.title);
    EXPECT_EQ(pill.helpText, c.help) << c.title;
    EXPECT_EQ(pill.dotColor, c.dot) << c.title;
    EXPECT_EQ(pill.breathing, c.breathing) << c.title;
    EXPECT_EQ(pill.accessibilityValue, c.accessibility) << c.title;
  }
}

// The pill follows the health checks too: a running server without a
// network is no green light (the relay check, the settings' business, aside).
TEST(WorkspaceRules, StatusPillFollowsTheHealthChecks) {
  auto check = [](std::string id, std::string title, std::string detail, Level level) {
    return Values::HealthCheck{std::move(id), std::move(title), std::move(detail), level};
  };
  const auto noNetwork = check("network", "Network Reachability", "No LAN or Tailscale addresses detected.", Level::error);
  const auto selfSigned = check("tls", "TLS Identity", "TLS disabled (plaintext).", Level::warning);
  // Checks with the id "ice" are left out of the pill: alone this warning keeps the dot green, and
  // beside the network error it does not turn the text into a count.
  const auto noRelay = check("ice", "ICE Relay", "TURN is required.", Level::warning);
  struct Case {
    const char* name;
    Values::ServerState state;
    std::vector<Values::HealthCheck> checks;
    ColorRole dot;
    const char* help;
  };
  const Values::Running running{4280, Values::ServerTransport::https};
  // The dot takes the worst level among the checks that count. One such check adds its title and
  // detail to the help text; two add a count instead, as in "1 error and 1 warning detected." A
  // failed start adds nothing, because the server text already carries the same message.
  const Case cases[] = {
      {"all ok", running, {check("network", "Network Reachability", "LAN: 3, Tailscale: 0.", Level::ok)},
       ColorRole::success, "Server is running on HTTPS port 4280."},
      {"only the relay", running, {noRelay}, ColorRole::success, "Server is running on HTTPS port 4280."},
      {"no network", running, {noNetwork, noRelay}, ColorRole::danger,
       "Server is running on HTTPS port 4280. Network Reachability: No LAN or Tailscale addresses detected."},
      {"a warning", running, {selfSigned}, ColorRole::warning,
       "Server is running on HTTPS port 4280. TLS Identity: TLS disabled (plaintext)."},
      {"both", running, {noNetwork, selfSigned}, ColorRole::danger,
       "Server is running on HTTPS port 4280. 1 error and 1 warning detected."},
      {"starting with no network", Values::Starting{}, {noNetwork}, ColorRole::danger,
       "Server is starting up. Network Reachability: No LAN or Tailscale addresses detected."},
      {"idle with a warning", Values::Idle{}, {selfSigned}, ColorRole::warning,
       "Server has not started yet. TLS Identity: TLS disabled (plaintext)."},
      {"a failed start", Values::Failed{"bind failed"},
       {check("startup", "Host Startup", "bind failed", Level::error)}, ColorRole::danger, "Server failed: bind failed"},
  };
  for (const auto& c : cases) {
    Values::Snapshot snapshot;
    snapshot.serverState = c.state;
    // The summary comes from HostRuntimeHealth instead of being filled by hand, so the pill is
    // tested together with the function that produces its input.
    snapshot.startupHealth = HostRuntimeHealth::summary(c.checks, {});
    const auto pill = statusPill(snapshot);
    EXPECT_EQ(pill.dotColor, c.dot) << c.name;
    EXPECT_EQ(pill.helpText, c.help) << c.name;
    // No viewers are set in these cases, so the accessibility text must equal the help text
    // exactly.
    EXPECT_EQ(pill.accessibilityValue, c.help) << c.name;
    // Breathing depends on the server state and not on health: a running server with a network
    // error has a red dot that still breathes.
    EXPECT_EQ(pill.breathing, std::holds_alternative<Values::Running>(c.state)) << c.name;
  }
}

TEST(WorkspaceRules, TileTextsFollowViewersAndAccess) {
  struct ViewerCase {
    std::int64_t count;
    std::optional<std::string> badge;
    const char* disconnect;
    const char* action;
  };
  const ViewerCase viewerCases[] = {
      {0, std::nullopt, "Disconnect viewers", "No viewers to disconnect"},
      {1, "1 viewer", "Disconnect 1 viewer", "Disconnect viewers"},
      {12, "12 viewers", "Disconnect 12 viewers", "Disconnect viewers"},
  };
  for (const auto& c : viewerCases) {
    EXPECT_EQ(viewerText(c.count), c.badge) << c.count;
    EXPECT_EQ(disconnectText(c.count), c.disconnect) << c.count;
    // Disconnect is the last action. Its name tells just whether there are viewers, so 1 and 12
    // give the same text, while disconnectText above includes the number.
    EXPECT_EQ(tileActionNames({}, c.count).back(), c.action) << c.count;
  }
  struct AccessCase {
    HostSimulatorAccess access;
    std::optional<std::string> badge;
    const char* streamAction;
    const char* controlAction;
  };
  // The access pairs are stream first, then control. The badge names what is off and is absent
  // when both are allowed; the action names offer the opposite of the current setting.
  const AccessCase accessCases[] = {
      {{true, true}, std::nullopt, "Disable stream", "Disable control"},
      {{true, false}, "Control off", "Disable stream", "Enable control"},
      {{false, true}, "Stream off", "Enable stream", "Disable control"},
      {{false, false}, "Stream + control off", "Enable stream", "Enable control"},
  };
  for (const auto& c : accessCases) {
    EXPECT_EQ(tileAccessBadge(c.access), c.badge);
    const auto actions = tileActionNames(c.access, 0);
    // The positions are fixed whatever the access: stream, control, copy, and disconnect at the
    // end. Reordering them would change which action a caller reaches by index.
    EXPECT_EQ(actions[0], c.streamAction);
    EXPECT_EQ(actions[1], c.controlAction);
    EXPECT_EQ(actions[2], "Copy UDID");
  }
}

TEST(WorkspaceRules, TileAccessibilityValueAndDot) {
  const auto booted = simulatorSummary("A", "iPhone", SimulatorState::booted);
  // The parts come in a fixed order: runtime, state, stream, control, viewers, then the lock
  // owner, which is left out when there is none.
  EXPECT_EQ(tileAccessibilityValue(booted, {true, false}, 2, std::nullopt),
            "iOS 26.0, Booted, Stream allowed, Control blocked, 2 viewers");
  // An unknown state is read out as "Shut down", so the user hears one of two states and no third
  // wording.
  const auto unknown = simulatorSummary("B", "iPad", SimulatorState::unknown);
  EXPECT_EQ(tileAccessibilityValue(unknown, {false, true}, 1, std::string("iPad Pro")),
            "iOS 26.0, Shut down, Stream blocked, Control allowed, 1 viewer, Locked by iPad Pro");
  EXPECT_EQ(tileDotColor(booted, 0), ColorRole::success);
  EXPECT_EQ(tileDotColor(unknown, 0), ColorRole::cardBackground);
  // A viewer outranks the simulator's state: the same unknown simulator goes from the card's
  // background colour to the highlight once its count is 1.
  EXPECT_EQ(tileDotColor(unknown, 1), ColorRole::highlight);
}

TEST(WorkspaceRules, GridFiltersByNameAndOrdersViewersBootedNameUDID) {
  const std::vector<SimulatorTargetSummary> targets = {
      simulatorSummary("U3", "iPhone 16", SimulatorState::booted),
      simulatorSummary("U2", "iphone 16", SimulatorState::shutdown),
      simulatorSummary("U1", "iPhone 16", SimulatorState::booted),
      simulatorSummary("U9", "iPad Air", SimulatorState::shutdown),
      simulatorSummary("U0", "Apple Watch", SimulatorState::unknown, "watchOS"),
      simulatorSummary("U5", "Zed", SimulatorState::booted),
  };
  // The shut-down one with a viewer first; a count of 0 is no viewer.
  const std::map<std::string, std::size_t> viewers = {{"U9", 1}, {"U5", 0}};
  // U9 leads because of its viewer. The booted ones follow by name, with U1 before U3 because both
  // are called "iPhone 16" and the UDID breaks the tie, then U5 "Zed". U0 and U2 are not booted
  // and come last, "Apple Watch" before "iphone 16".
  EXPECT_EQ(udids(visibleSimulators(targets, "", viewers)),
            (std::vector<std::string>{"U9", "U1", "U3", "U5", "U0", "U2"}));
  struct SearchCase {
    const char* search;
    std::vector<std::string> expected;
  };
  // The search text is trimmed and matched without regard to case anywhere in the name, so "air"
  // finds "iPad Air". Blank text filters nothing. Matches keep the grid's order: "  IPHONE " gives
  // the booted U1 and U3 before U2.
  const SearchCase searches[] = {
      {" \n\t ", {"U9", "U1", "U3", "U5", "U0", "U2"}},
      {"  IPHONE ", {"U1", "U3", "U2"}},
      {"U3", {}},        // the UDID is not searched
      {"watchOS", {}},   // nor the runtime
      {"air", {"U9"}},
  };
  for (const auto& c : searches) {
    EXPECT_EQ(udids(visibleSimulators(targets, c.search, viewers)), c.expected) << c.search;
  }
  // The empty grid judges the search as the filter does: whitespace is no search, so it says there
  // are no simulators instead of no matches.
  EXPECT_EQ(emptyGridContent(" \n").title, "No simulators");
  EXPECT_EQ(emptyGridContent(" \n").symbol, "iphone.slash");
  EXPECT_EQ(emptyGridContent(" x").title, "No matches");
  EXPECT_EQ(emptyGridContent(" x").symbol, "magnifyingglass");
}

TEST(WorkspaceRules, DensityLockOwnerAndInventoryFailure) {
  EXPECT_EQ(gridMetrics(tileDensity("compact")).tileMinimumWidth, 180);
  EXPECT_EQ(gridMetrics(tileDensity("compact")).spacing, 12);
  // Only the exact text "compact" was seen to select the compact grid above; an empty, differently
  // cased or unknown stored value falls back to comfortable instead of failing.
  for (const char* stored : {"comfortable", "", "Compact", "huge"}) {
    EXPECT_EQ(tileDensity(stored), TileDensity::comfortable) << stored;
  }
  EXPECT_EQ(gridMetrics(TileDensity::comfortable).tileMaximumWidth, 300);

  Values::Snapshot snapshot;
  // Lock owners are client ids, so a name is found in two steps: simulator to client, then client
  // to paired device. B fails at the second step because "client-gone" is not paired, C at the
  // first because nobody holds it.
  snapshot.lockOwners = {{"A", "client-1"}, {"B", "client-gone"}};
  PairedClientSummary client;
  client.id = "client-1";
  // Markup in a device name comes back unchanged; the rule does no escaping, which leaves that to
  // whatever displays the name.
  client.deviceName = "<b>Ana</b>";
  snapshot.pairedClients = {client};
  EXPECT_EQ(lockOwnerName(snapshot, "A"), "<b>Ana</b>");
  EXPECT_EQ(lockOwnerName(snapshot, "B"), std::nullopt);
  EXPECT_EQ(lockOwnerName(snapshot, "C"), std::nullopt);

  EXPECT_EQ(inventoryFailureMessage(""), "unknown error");
  // Blank is tested before control characters are replaced; otherwise the newline here would show
  // up as a question mark instead of "unknown error".
  EXPECT_EQ(inventoryFailureMessage(" \n "), "unknown error");
  // The cut keeps 240 characters and then adds three dots, so 300 characters become 243.
  EXPECT_EQ(inventoryFailureMessage(std::string(300, 'x')), std::string(240, 'x') + "...");
  EXPECT_EQ(inventoryFailureMessage("simctl\tfailed"), "simctl?failed");
}

TEST(WorkspaceRules, ReadinessRowsAndVerdict) {
  // The baseline where everything is in order. The variants below are copies with one thing
  // changed, so a changed row can be put down to that change.
  auto ready = runningSnapshot();
  ready.xcodeInfo = HostXcodeInfo{"/opt/Xcode.app/Contents/Developer", "26.0"};
  ready.startupHealth.checks = {{"simulators", "Simulators", "2 booted", Level::ok},
                                {"simulators", "Simulators", "ignored", Level::error}};
  // Putting the network check in front moves the simulators check away from the start, so the rows
  // have to find their checks by id and not by position.
  ready.startupHealth.checks.insert(ready.startupHealth.checks.begin(),
                                    {"network", "Network Reachability", "LAN: 3, Tailscale: 0.", Level::ok});
  auto rows = readinessRows(ready, HostPermissionStatus::allowed);
  // A hard stop, because the lines below index up to row 5. The order is server, network, screen
  // recording, Xcode, simulators, pairing.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].detail, "HTTPS server is listening on port 4280.");
  EXPECT_EQ(rows[1].title, "Network");
  EXPECT_EQ(rows[1].detail, "LAN: 3, Tailscale: 0.");
  EXPECT_EQ(rows[3].detail, "Using Xcode 26.0 at /opt/Xcode.app/Contents/Developer.");
  EXPECT_EQ(rows[4].detail, "2 booted");  // the first "simulators" check wins
  EXPECT_EQ(rows[4].action, "Open Simulator");
  for (const auto& row : rows) EXPECT_EQ(readinessRowBadge(row.level), "Ready") << row.title;
  EXPECT_EQ(readinessHeaderBadge(readinessLevel(rows)), "Ready");
  EXPECT_EQ(readinessTone(readinessLevel(rows)), BadgeTone::positive);
  // The app's path is the developer directory with "/Applications/Simulator.app" added, so it
  // follows the Xcode in use.
  EXPECT_EQ(simulatorAppPath(ready), "/opt/Xcode.app/Contents/Developer/Applications/Simulator.app");

  auto pairingOff = ready;
  pairingOff.pairingEnabled = false;
  rows = readinessRows(pairingOff, HostPermissionStatus::allowed);
  EXPECT_EQ(readinessRowBadge(rows[5].level), "Review");
  // The header takes the worst row: five ready rows and one warning give "Needs review", and a
  // single error gives "Blocked".
  EXPECT_EQ(readinessHeaderBadge(readinessLevel(rows)), "Needs review");

  // Paused after repeated wrong codes: the row says until when.
  auto paused = ready;
  // A fixed instant keeps the input the same on each run. The expected detail comes from the
  // shared helper, so the format of the time is not repeated here.
  paused.pairingPausedUntil = std::chrono::system_clock::from_time_t(1'750'000'000);
  rows = readinessRows(paused, HostPermissionStatus::allowed);
  EXPECT_EQ(rows[5].title, "Pairing");
  EXPECT_EQ(rows[5].detail, HostRuntimeHealth::pairingPauseDetail(paused));
  EXPECT_EQ(rows[5].level, Level::warning);

  auto failed = ready;
  failed.serverState = Values::Failed{""};
  rows = readinessRows(failed, HostPermissionStatus::allowed);
  EXPECT_EQ(rows[0].detail, "Startup failed: ");
  // A failed server is an error that offers a restart, while the idle server further down offers
  // no action.
  EXPECT_EQ(rows[0].action, "Restart");
  EXPECT_EQ(readinessHeaderBadge(readinessLevel(rows)), "Blocked");

  // A default snapshot has an idle server, no checks and no Xcode info. Rows whose check is absent
  // fall back to a warning with advice, so missing data does not read as ready.
  Values::Snapshot bare;
  rows = readinessRows(bare, HostPermissionStatus::unavailable);
  EXPECT_EQ(rows[0].detail, "Server has not started yet.");
  EXPECT_EQ(rows[0].action, "");
  EXPECT_EQ(rows[1].detail, "Checked when the server starts.");
  EXPECT_EQ(rows[1].level, Level::warning);
  EXPECT_EQ(rows[2].action, "Open Settings");
  EXPECT_EQ(rows[4].detail, "Boot a simulator in Xcode or Simulator.app.");
  EXPECT_EQ(rows[4].level, Level::warning);
  // Without Xcode info the path falls back to the usual install location of Xcode.
  EXPECT_EQ(simulatorAppPath(bare), "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app");
  EXPECT_EQ(readinessRows(bare, HostPermissionStatus::notAllowed)[2].action, "Open Settings");

  // The health checks decide the verdict too: a running host without a
  // network is blocked, and every other check that is not ok has its row
  // (the relay and a failed start aside: the settings and the Server row say those).
  auto unreachable = ready;
  unreachable.startupHealth.checks = {
      {"network", "Network Reachability", "No LAN or Tailscale addresses detected.", Level::error},
      {"tls", "TLS Identity", "TLS disabled (plaintext).", Level::warning},
      {"simulators", "Simulator Mapping", "2 booted", Level::ok},
      {"webrtc", "WebRTC Capture", "available", Level::ok},
      {"ice", "ICE Relay", "TURN is required.", Level::warning},
      {"keepalive", "Keep-Alive", "The unit could not be written.", Level::warning}};
  rows = readinessRows(unreachable, HostPermissionStatus::allowed);
  // Six fixed rows plus "tls" and "keepalive". The network and simulators checks fill their own
  // rows, "webrtc" is ok and "ice" is set aside, so those four add none.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[1].detail, "No LAN or Tailscale addresses detected.");
  EXPECT_EQ(readinessRowBadge(rows[1].level), "Blocked");
  // Extra rows come after the fixed ones in the order of the checks and keep the check's own
  // title, unlike row 1, which is titled "Network".
  EXPECT_EQ(rows[6].title, "TLS Identity");
  EXPECT_EQ(rows[6].level, Level::warning);
  EXPECT_EQ(rows[7].title, "Keep-Alive");
  EXPECT_EQ(readinessHeaderBadge(readinessLevel(rows)), "Blocked");
}

TEST(WorkspaceRules, HealthBannerCountsVisibleChecks) {
  // Title and detail are derived from the id, so an expected text such as "tls title" shows which
  // check the banner picked.
  auto check = [](std::string id, Level level) { return Values::HealthCheck{id, id + " title", id + " detail", level}; };
  Values::HealthSummary summary;
  summary.checks = {check("tls", Level::warning)};
  auto banner = healthBanner(summary, {});
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->title, "tls title");
  EXPECT_EQ(banner->tint, ColorRole::warning);
  EXPECT_EQ(banner->dismissLabel, "Dismiss warning banner");

  summary.checks = {check("network", Level::warning), check("tls", Level::warning), check("webrtc", Level::warning)};
  // With more than one check the title becomes a count; a single check lends the banner its own
  // title, as above.
  EXPECT_EQ(healthBanner(summary, {})->title, "3 warnings present");

  summary.checks = {check("ok", Level::ok), check("tls", Level::warning), check("startup", Level::error)};
  banner = healthBanner(summary, {});
  EXPECT_EQ(banner->title, "1 error and 1 warning detected");
  // Detail and severity have different sources: the detail is that of the first check shown, here
  // the tls warning, while symbol and dismiss label follow the worst level, here the startup
  // error.
  EXPECT_EQ(banner->detail, "tls detail");
  EXPECT_EQ(banner->symbol, "xmark.octagon.fill");
  EXPECT_EQ(banner->dismissLabel, "Dismiss error banner");

  summary.checks = {check("ice", Level::error)};
  // An "ice" check raises no banner even as an error, matching the pill and the readiness rows.
  EXPECT_EQ(healthBanner(summary, {}), std::nullopt);
  summary.checks = {check("tls", Level::error), check("network", Level::warning)};
  EXPECT_EQ(healthBanner(summary, {"tls", "network"}), std::nullopt);
  // The second argument holds the ids of dismissed checks. With "tls" dismissed one check is left,
  // so its own title returns in place of a count.
  EXPECT_EQ(healthBanner(summary, {"tls"})->title, "network title");
}

// Several checks: each level is counted on its own, and the plain count
// stays where only one level is present.
TEST(WorkspaceRules, HealthBannerTitleCountsEachLevel) {
  struct Case {
    int errors;
    int warnings;
    std::string title;
  };
  // The totals start at two, since a single check would show its own title. Warnings alone are
  // "present"; as soon as an error is among them the wording is "detected".
  const Case cases[] = {
      {2, 0, "2 errors detected"},
      {0, 2, "2 warnings present"},
      {5, 0, "5 errors detected"},
      {0, 3, "3 warnings present"},
      {1, 1, "1 error and 1 warning detected"},
      {2, 1, "2 errors and 1 warning detected"},
      {1, 2, "1 error and 2 warnings detected"},
      {3, 4, "3 errors and 4 warnings detected"},
  };
  for (const auto& c : cases) {
    Values::HealthSummary summary;
    // Warnings first, an ok and an "ice" check among them: neither is counted.
    for (int i = 0; i < c.warnings; ++i) {
      // The warnings go in ahead of the errors so that the detail assertion below can tell "first
      // in the list" from "most severe".
      summary.checks.push_back({"w" + std::to_string(i), "W", "warning detail", Level::warning});
    }
    summary.checks.push_back({"fine", "Fine", "", Level::ok});
    summary.checks.push_back({"ice", "ICE", "", Level::error});
    for (int i = 0; i < c.errors; ++i) {
      summary.checks.push_back({"e" + std::to_string(i), "E", "error detail", Level::error});
    }
    auto banner = healthBanner(summary, {});
    ASSERT_TRUE(banner) << c.title;
    EXPECT_EQ(banner->title, c.title);
    EXPECT_EQ(banner->tint, c.errors > 0 ? ColorRole::danger : ColorRole::warning) << c.title;
    EXPECT_EQ(banner->detail, c.warnings > 0 ? "warning detail" : "error detail") << c.title;
  }
  // A dismissed error leaves the warnings' plain count.
  Values::HealthSummary summary;
  summary.checks = {{"tls", "TLS", "", Level::warning}, {"net", "Net", "", Level::warning},
                    {"startup", "Startup", "", Level::error}};
  // Dismissal is applied before counting: three checks less "startup" leaves two warnings, and the
  // error no longer affects the wording.
  EXPECT_EQ(healthBanner(summary, {"startup"})->title, "2 warnings present");
}

TEST(WorkspaceRules, ConnectPaneTexts) {
  EXPECT_EQ(shownPairingCode(std::nullopt), "— — — — — —");
  // A code of the wrong length is treated like a missing one, so a partial code is not shown; six
  // dashes keep the place.
  EXPECT_EQ(shownPairingCode("12345"), "— — — — — —");
  EXPECT_EQ(shownPairingCode("123456"), "123456");
  HostNetworkInfo none;
  // Binding to all interfaces needs no particular address and gives no warning; the two narrower
  // modes warn when their kind of address is missing.
  EXPECT_EQ(bindWarning(HostNetworkBinding::all, none), std::nullopt);
  EXPECT_EQ(bindWarning(HostNetworkBinding::lanOnly, none), "No LAN IP detected. Check Wi-Fi or Ethernet.");
  EXPECT_EQ(bindWarning(HostNetworkBinding::tailscaleOnly, none),
            "No Tailscale IP detected. Start Tailscale to accept remote connections.");
  auto snapshot = runningSnapshot();
  EXPECT_TRUE(qrCodeText(snapshot)->starts_with("tessaran://pair?payload="));
  // Clearing the addresses is the one change here: the pairing code is still set, yet without an
  // address to reach the host there is no QR code.
  snapshot.networkInfo = {};
  EXPECT_EQ(qrCodeText(snapshot), std::nullopt);
}

TEST(WorkspaceRules, DeviceMenuForChosenRows) {
  std::vector<PairedClientSummary> clients(3);
  clients[0].id = "a";
  clients[1].id = "b";
  clients[2].id = "c";
  // A role change is offered for a single device; with several chosen the menu offers revoking and
  // gives their number.
  auto one = deviceMenu(clients, {"b"});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->offersRoleChange);
  EXPECT_EQ(one->revokeText, "Revoke device");
  auto three = deviceMenu(clients, {"c", "a", "b"});
  EXPECT_FALSE(three->offersRoleChange);
  EXPECT_EQ(three->revokeText, "Revoke 3 devices");
  // The choice was written as c, a, b, but the menu lists a, b, c, so its order does not depend on
  // the order of choosing.
  EXPECT_EQ(three->deviceIDs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(deviceMenu(clients, {}), std::nullopt);
  // A chosen id that matches no paired client is dropped, and with nothing left there is no menu,
  // just as for an empty choice.
  EXPECT_EQ(deviceMenu(clients, {"revoked"}), std::nullopt);
}

}  // namespace
}  // namespace tessaran
