/*
 * Turns a runtime snapshot and a pane's inputs into finished texts, colour roles, sorted lists and
 * menus, keeping no state between calls. Server state and health checks feed two paths: statusPill
 * folds them into one line and reuses healthBanner for the checks, while readinessRows spreads
 * them over rows that readinessLevel then reduces to one verdict for the badge and tone functions.
 * Both paths rank severity through the same helper, so pill, banner and panel agree on which level
 * is worse. The grid, tile, connect and device functions work on their own arguments, and an empty
 * optional means there is nothing to show.
 */
#include "host_app/ui/workspace_rules.h"

#include <algorithm>
#include <chrono>
#include <numeric>

#include "base/unicode/unicode.h"
#include "host_app/connect_links.h"
#include "host_app/host_runtime_health.h"
#include "host_app/truncated_message.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using Level = Values::HealthLevel;

std::string transportLabel(Values::ServerTransport transport) { return std::string(rawValue(transport)); }

// Compares the enumerators' numbers, so Level must stay declared in rising severity: ok, warning,
// error. Reordering it would silently change the banner, the pill's colour and the readiness
// verdict.
Level worse(Level a, Level b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

}  // namespace

Values::Snapshot placeholderSnapshot(std::string_view computerName) {
  Values::Snapshot snapshot;
  const auto name = unicode::trimmed(computerName);
  snapshot.hostDisplayName = name.empty() ? "Tessaran Host" : std::string(name);
  // Reads the clock, so two placeholders for the same name can differ here.
  snapshot.startupHealth.updatedAt = std::chrono::system_clock::now();
  return snapshot;
}

// Works in a fixed order: the server state sets title, help text and colour, the health checks may
// then worsen the colour and lengthen the help text, and the accessibility value is copied last.
StatusPillContent statusPill(const Values::Snapshot& snapshot) {
  StatusPillContent pill;
  if (const auto* running = std::get_if<Values::Running>(&snapshot.serverState)) {
    const auto label = transportLabel(running->transport);
    const auto port = std::to_string(running->port);
    pill.title = label + " :" + port;
    pill.helpText = "Server is running on " + label + " port " + port + ".";
    pill.dotColor = ColorRole::success;
    pill.breathing = true;
  } else if (const auto* failed = std::get_if<Values::Failed>(&snapshot.serverState)) {
    pill.title = "Error";
    pill.helpText = "Server failed: " + failed->message;
    pill.dotColor = ColorRole::danger;
  } else if (std::holds_alternative<Values::Starting>(snapshot.serverState)) {
    // Starting and idle set no colour, so the dot keeps the struct's default, warning.
    pill.title = "Starting…";
    pill.helpText = "Server is starting up.";
  } else {
    pill.title = "Idle";
    pill.helpText = "Server has not started yet.";
  }
  // A failed start's own check says what the Server state already does.
  Values::HealthSummary checks = snapshot.startupHealth;
  std::erase_if(checks.checks, [](const Values::HealthCheck& check) { return check.id == "startup"; });
  // The empty set means no check counts as dismissed: closing the banner in the grid does not
  // quiet the pill.
  if (auto health = healthBanner(checks, {})) {
    // A banner exists only for checks that are not ok, so whatever is not an error here is a
    // warning.
    const ColorRole healthColour = health->worst == Level::error ? ColorRole::danger : ColorRole::warning;
    // The worse of the two: danger over warning over success.
    if (pill.dotColor == ColorRole::success || healthColour == ColorRole::danger) pill.dotColor = healthColour;
    // A single check gives its title and detail. With several, the title is already a count and
    // the detail belongs to the first check alone, so only the title is added.
    pill.helpText += health->visible.size() == 1 ? " " + health->title + ": " + health->detail : " " + health->title + ".";
  }
  for (const auto& [udid, count] : snapshot.viewerCounts) pill.viewers += count;
  // Must follow the health text above, or a screen reader would miss the warnings that the tooltip
  // shows.
  pill.accessibilityValue = pill.helpText;
  if (pill.viewers > 0) {
    pill.accessibilityValue += ", " + std::to_string(pill.viewers) + (pill.viewers == 1 ? " viewer" : " viewers");
  }
  return pill;
}

TileDensity tileDensity(std::string_view stored) {
  return stored == "compact" ? TileDensity::compact : TileDensity::comfortable;
}

GridMetrics gridMetrics(TileDensity density) {
  // The numbers follow GridMetrics' field order: minimum width, maximum width, spacing.
  if (density == TileDensity::compact) return {180, 220, 12};
  return {240, 300, 20};
}

// Filters into light entries, sorts those, then copies the summaries out. The sort keys are
// computed once per simulator instead of at each comparison.
std::vector<SimulatorTargetSummary> visibleSimulators(const std::vector<SimulatorTargetSummary>& targets,
                                                      std::string_view searchText,
                                                      const std::map<std::string, std::size_t>& viewerCounts) {
  const auto search = unicode::caseFolded(unicode::trimmed(searchText));
  struct Entry {
    bool watched;
    bool booted;
    std::string nameKey;
    // Points into the caller's vector, which stays unchanged for the whole call; the entries never
    // leave this function.
    const SimulatorTargetSummary* target;
  };
  std::vector<Entry> entries;
  entries.reserve(targets.size());
  for (const auto& target : targets) {
    // Matches anywhere in the name, with both sides case folded: "  iph " becomes "iph" and finds
    // "My iPhone" as well as "iPhone 16".
    if (!search.empty() && unicode::caseFolded(target.name).find(search) == std::string::npos) continue;
    // A simulator absent from the map counts as unwatched, the same as one with a count of 0.
    auto count = viewerCounts.find(target.udid);
    entries.push_back({count != viewerCounts.end() && count->second > 0, target.isBooted(),
                       unicode::caseInsensitiveSortKey(target.name), &target});
  }
  // Where a flag differs, returning a's own flag puts true first, so a watched simulator that is
  // shut down comes before a booted one nobody watches. std::sort does not keep equal elements in
  // order; the UDID at the end gives simulators of the same name a steady order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.watched != b.watched) return a.watched;
    if (a.booted != b.booted) return a.booted;
    if (a.nameKey != b.nameKey) return a.nameKey < b.nameKey;
    return a.target->udid < b.target->udid;
  });
  std::vector<SimulatorTargetSummary> visible;
  visible.reserve(entries.size());
  for (const auto& entry : entries) visible.push_back(*entry.target);
  return visible;
}

// Takes two steps: the simulator's UDID leads to a client id, and the id to a paired client's
// name. Either step can come up empty.
std::optional<std::string> lockOwnerName(const Values::Snapshot& snapshot, std::string_view udid) {
  auto owner = snapshot.lockOwners.find(std::string(udid));
  if (owner == snapshot.lockOwners.end()) return std::nullopt;
  for (const auto& client : snapshot.pairedClients) {
    if (client.id == owner->second) return client.deviceName;
  }
  return std::nullopt;
}

std::string inventoryFailureMessage(std::string_view description) {
  return truncatedMessage(description, kLogSafeMessageLength, kLogSafeMessageFallback);
}

EmptyGridContent emptyGridContent(std::string_view searchText) {
  // Trims as visibleSimulators does, so a search of blanks, which filters nothing out, is not
  // blamed for an empty grid.
  if (!unicode::trimmed(searchText).empty()) return {"magnifyingglass", "No matches", "Try a different search term."};
  return {"iphone.slash", "No simulators", "Create a simulator in Xcode and it will appear here."};
}

std::optional<std::string> viewerText(std::int64_t viewerCount) {
  if (viewerCount <= 0) return std::nullopt;
  if (viewerCount == 1) return "1 viewer";
  return std::to_string(viewerCount) + " viewers";
}

std::optional<std::string> tileAccessBadge(const HostSimulatorAccess& access) {
  // With the case of both allowed gone, one true flag is enough below to know that the other is
  // false.
  if (access.streamAllowed && access.controlAllowed) return std::nullopt;
  if (access.streamAllowed) return "Control off";
  if (access.controlAllowed) return "Stream off";
  return "Stream + control off";
}

std::string disconnectText(std::int64_t viewerCount) {
  if (viewerCount == 0) return "Disconnect viewers";
  return "Disconnect " + std::to_string(viewerCount) + (viewerCount == 1 ? " viewer" : " viewers");
}

// The parameter lockOwnerName hides the function of that name in this body, so the caller has to
// resolve the holder's name first.
std::string tileAccessibilityValue(const SimulatorTargetSummary& target, const HostSimulatorAccess& access,
                                   std::int64_t viewerCount, const std::optional<std::string>& lockOwnerName) {
  std::string value = target.runtime;
  value += target.isBooted() ? ", Booted" : ", Shut down";
  value += access.streamAllowed ? ", Stream allowed" : ", Stream blocked";
  value += access.controlAllowed ? ", Control allowed" : ", Control blocked";
  if (auto viewers = viewerText(viewerCount)) value += ", " + *viewers;
  if (lockOwnerName) value += ", Locked by " + *lockOwnerName;
  return value;
}

ColorRole tileDotColor(const SimulatorTargetSummary& target, std::int64_t viewerCount) {
  // Tested before the boot state, so a watched simulator is highlighted whether booted or not.
  if (viewerCount >= 1) return ColorRole::highlight;
  return target.isBooted() ? ColorRole::success : ColorRole::cardBackground;
}

std::vector<std::string> tileActionNames(const HostSimulatorAccess& access, std::int64_t viewerCount) {
  // The first two entries name what a click would do, the opposite of the current state. The list
  // keeps four entries in fixed places even without viewers, so a position always means the same
  // action.
  return {access.streamAllowed ? "Disable stream" : "Enable stream",
          access.controlAllowed ? "Disable control" : "Enable control", "Copy UDID",
          viewerCount != 0 ? "Disconnect viewers" : "No viewers to disconnect"};
}

// Most rows start with a cautious level and text, and are improved or replaced only when the
// snapshot knows more.
std::vector<ReadinessRow> readinessRows(const Values::Snapshot& snapshot, HostPermissionStatus screenRecording) {
  std::vector<ReadinessRow> rows;
  // Starts as a warning without an action; starting and idle fill in only the detail.
  ReadinessRow server{"server.rack", "Server", "", Level::warning, ""};
  if (const auto* running = std::get_if<Values::Running>(&snapshot.serverState)) {
    server.detail = transportLabel(running->transport) + " server is listening on port " +
                    std::to_string(running->port) + ".";
    server.level = Level::ok;
  } else if (const auto* failed = std::get_if<Values::Failed>(&snapshot.serverState)) {
    server.detail = "Startup failed: " + failed->message;
    server.level = Level::error;
    server.action = "Restart";
  } else if (std::holds_alternative<Values::Starting>(snapshot.serverState)) {
    server.detail = "Server is starting.";
  } else {
    server.detail = "Server has not started yet.";
  }
  rows.push_back(std::move(server));

  const auto& checks = snapshot.startupHealth.checks;
  // Finds the first check with this id, or the end of the list, which callers must test for before
  // reading it.
  auto checkNamed = [&checks](std::string_view id) {
    return std::find_if(checks.begin(), checks.end(), [id](const auto& c) { return c.id == id; });
  };
  // The text and level for the time before a network check has been recorded; a recorded check
  // replaces both.
  ReadinessRow network{"network", "Network", "Checked when the server starts.", Level::warning, ""};
  if (auto check = checkNamed("network"); check != checks.end()) {
    network.detail = check->detail;
    network.level = check->level;
  }
  rows.push_back(std::move(network));

  // Starts as an error with its button, so the two failing cases set only their detail, while the
  // allowed case must also clear the action.
  ReadinessRow recording{"rectangle.dashed.badge.record", "Screen Recording", "", Level::error, "Open Settings"};
  switch (screenRecording) {
    case HostPermissionStatus::allowed:
      recording.detail = "Allowed for simulator thumbnails and streams.";
      recording.level = Level::ok;
      recording.action.clear();
      break;
    case HostPermissionStatus::notAllowed:
      recording.detail = "The host cannot read the simulators' windows on this display.";
      break;
    case HostPermissionStatus::unavailable:
      recording.detail = "Unavailable: no display to capture from.";
      break;
  }
  rows.push_back(std::move(recording));

  if (snapshot.xcodeInfo) {
    rows.push_back({"hammer", "Xcode",
                    "Using Xcode " + snapshot.xcodeInfo->version + " at " + snapshot.xcodeInfo->path + ".", Level::ok,
                    ""});
  } else {
    rows.push_back({"hammer", "Xcode",
                    "No complete Xcode has been resolved yet. Install Xcode with iOS Simulator support.",
                    Level::warning, ""});
  }

  // The check replaces detail and level only: the "Open Simulator" button stays even when the
  // check is ok.
  ReadinessRow simulators{"iphone.gen3", "Simulators", "Boot a simulator in Xcode or Simulator.app.", Level::warning,
                          "Open Simulator"};
  if (auto check = checkNamed("simulators"); check != checks.end()) {
    simulators.detail = check->detail;
    simulators.level = check->level;
  }
  rows.push_back(std::move(simulators));

  // Asked before the pairing switch, so a pause shows its reason even while pairing is turned on.
  if (auto paused = HostRuntimeHealth::pairingPauseDetail(snapshot)) {
    rows.push_back({"qrcode", "Pairing", *paused, Level::warning, ""});
  } else if (snapshot.pairingEnabled) {
    rows.push_back({"qrcode", "Pairing", "Ready for new iPhones and iPads.", Level::ok, ""});
  } else {
    rows.push_back({"qrcode", "Pairing", "Pairing is off. Turn it on before adding a new device.", Level::warning, ""});
  }
  for (const auto& check : checks) {
    if (check.level == Level::ok) continue;
    // Network and simulators already gave their level to rows above; without this test they would
    // appear twice.
    if (check.id == "network" || check.id == "simulators" || check.id == "ice" || check.id == "startup") continue;
    rows.push_back({"exclamationmark.triangle.fill", check.title, check.detail, check.level, ""});
  }
  return rows;
}

Level readinessLevel(const std::vector<ReadinessRow>& rows) {
  // Starts from ok, so an empty list is ok, while ok, warning, ok gives warning.
  return std::accumulate(rows.begin(), rows.end(), Level::ok,
                         [](Level level, const ReadinessRow& row) { return worse(level, row.level); });
}

std::string_view readinessRowBadge(Level level) {
  switch (level) {
    case Level::ok:
      return "Ready";
    case Level::warning:
      return "Review";
    case Level::error:
      return "Blocked";
  }
  // Reached only by a value outside the three enumerators, which then reads as the most severe.
  return "Blocked";
}

std::string_view readinessHeaderBadge(Level level) {
  return level == Level::warning ? "Needs review" : readinessRowBadge(level);
}

BadgeTone readinessTone(Level level) {
  switch (level) {
    case Level::ok:
      return BadgeTone::positive;
    case Level::warning:
      return BadgeTone::warning;
    case Level::error:
      return BadgeTone::danger;
  }
  return BadgeTone::danger;
}

std::string simulatorAppPath(const Values::Snapshot& snapshot) {
  // The path is used as the developer directory, the counterpart of
  // "/Applications/Xcode.app/Contents/Developer" in the line below.
  if (snapshot.xcodeInfo) return snapshot.xcodeInfo->path + "/Applications/Simulator.app";
  return "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app";
}

// Filters first, then derives level, title and symbol from the checks that remain, so a dismissed
// error no longer colours the banner.
std::optional<HealthBannerContent> healthBanner(const Values::HealthSummary& summary,
                                                const std::set<std::string>& dismissedCheckIDs) {
  HealthBannerContent banner;
  for (const auto& check : summary.checks) {
    if (check.level == Level::ok || check.id == "ice" || dismissedCheckIDs.contains(check.id)) continue;
    banner.visible.push_back(check);
  }
  // Past this point at least one check remains, which the calls to front() below rely on.
  if (banner.visible.empty()) return std::nullopt;
  // Replaces the struct's default so that the loop starts from the lowest level; as no visible
  // check is ok, the result is at least a warning.
  banner.worst = Level::ok;
  for (const auto& check : banner.visible) banner.worst = worse(banner.worst, check.level);
  const bool error = banner.worst == Level::error;
  const auto count = banner.visible.size();
  const auto errors = static_cast<std::size_t>(std::count_if(
      banner.visible.begin(), banner.visible.end(), [](const auto& check) { return check.level == Level::error; }));
  // Holds because ok checks were filtered out above: what is not an error is a warning. The errors
  // are a subset of the count, so the unsigned subtraction cannot wrap.
  const auto warnings = count - errors;
  // Tested first, so the fixed plurals in the next two branches are reached only with two checks
  // or more.
  if (count == 1) {
    banner.title = banner.visible.front().title;
  } else if (warnings == 0) {
    banner.title = std::to_string(count) + " errors detected";
  } else if (errors == 0) {
    banner.title = std::to_string(count) + " warnings present";
  } else {
    // Both levels: each counted, so one error and one warning never read as two errors.
    auto counted = [](std::size_t n, std::string_view noun) {
      return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
    };
    banner.title = counted(errors, "error") + " and " + counted(warnings, "warning") + " detected";
  }
  banner.detail = banner.visible.front().detail;
  banner.tint = error ? ColorRole::danger : ColorRole::warning;
  banner.symbol = error ? "xmark.octagon.fill" : "exclamationmark.triangle.fill";
  banner.dismissLabel = std::string("Dismiss ") + (error ? "error" : "warning") + " banner";
  return banner;
}

std::string shownPairingCode(const std::optional<std::string>& pairingCode) {
  // Counts characters, not bytes: a code of five gives the placeholder, a code of six is shown.
  if (pairingCode && unicode::characterCount(*pairingCode) > 5) return *pairingCode;
  return std::string(kPairingCodePlaceholder);
}

std::optional<std::string> bindWarning(HostNetworkBinding mode, const HostNetworkInfo& network) {
  if (mode == HostNetworkBinding::lanOnly && network.lan.empty()) {
    return "No LAN IP detected. Check Wi-Fi or Ethernet.";
  }
  if (mode == HostNetworkBinding::tailscaleOnly && network.tailscale.empty()) {
    return "No Tailscale IP detected. Start Tailscale to accept remote connections.";
  }
  return std::nullopt;
}

std::optional<std::string> qrCodeText(const Values::Snapshot& snapshot) { return pairingQRCodeURL(snapshot); }

std::optional<std::string> qrUnavailableMessage(const Values::Snapshot& snapshot) {
  // With pairing off or the server not running, a missing address is not reported as the cause.
  if (!snapshot.pairingEnabled || !std::holds_alternative<Values::Running>(snapshot.serverState)) return std::nullopt;
  if (preferredConnectHost(snapshot)) return std::nullopt;
  return "No network. Connect this computer to a network to pair a device.";
}

std::optional<DeviceMenuContent> deviceMenu(const std::vector<PairedClientSummary>& clients,
                                            const std::set<std::string>& rowIDs) {
  DeviceMenuContent menu;
  // Walks the clients, not the chosen ids: that gives the snapshot's order and drops unknown ids.
  // With clients a, b, c and rows c, x, a, the menu holds a, c.
  for (const auto& client : clients) {
    if (rowIDs.contains(client.id)) menu.deviceIDs.push_back(client.id);
  }
  if (menu.deviceIDs.empty()) return std::nullopt;
  // Counts the devices found, not the rows chosen, so one paired device chosen along with a
  // revoked id still offers the role change.
  menu.offersRoleChange = menu.deviceIDs.size() == 1;
  menu.revokeText =
      menu.offersRoleChange ? "Revoke device" : "Revoke " + std::to_string(menu.deviceIDs.size()) + " devices";
  return menu;
}

}  // namespace tessaran
