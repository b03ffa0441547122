// workspace_rules.h: what the main window shows, as plain functions of the
// runtime snapshot and the panes' own inputs, so the view models
// (workspace_view_models.h) stay thin and tests need no display.
//
//   statusPill(snapshot).title                     // "HTTPS :4280"
//   visibleSimulators(targets, "  iph ", counts)   // filtered, viewers first
//   tileAccessBadge({.streamAllowed = false})      // "Stream off"
//   healthBanner(summary, dismissed)->title        // "3 warnings present"
//
// Pure; any thread. Texts from outside (names, messages, details) are passed
// through unchanged: the views draw them as plain text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/raw_enum.h"
#include "design_system/design_tokens.h"
#include "design_system/status_indicators.h"
#include "host_app/host_runtime_values.h"
#include "models/simulator_target_summary.h"
#include "system_clients/system_clients.h"

namespace tessaran {

// ---- Shell

enum class WorkspaceDestination { simulators, devices, connect };

template <>
struct RawEnumTable<WorkspaceDestination> {
  static constexpr std::array entries{
      RawCase{WorkspaceDestination::simulators, "simulators"},
      RawCase{WorkspaceDestination::devices, "devices"},
      RawCase{WorkspaceDestination::connect, "connect"},
  };
};

// What a window shows before its subscription delivers the runtime's first
// snapshot: idle, pairing on, nothing paired, health ok as of now. A blank
// computer name reads "Tessaran Host".
HostRuntimeValues::Snapshot placeholderSnapshot(std::string_view computerName);

// ---- Status pill

struct StatusPillContent {
  std::string title;     // "HTTPS :4280", "Starting…", "Idle", "Error"
  // The tooltip: "Server is running on HTTPS port 4280.", then what the
  // health checks warn of: " Network Reachability: No LAN or Tailscale
  // addresses detected." (one check) or " 2 errors detected." (several).
  std::string helpText;
  // The server state's colour, or the health checks' when they say worse
  // (warning, danger): a running server without a network is no green light.
  ColorRole dotColor = ColorRole::warning;
  bool breathing = false;
  // Viewers of every simulator together; the count shows from 1.
  std::size_t viewers = 0;
  // The help text, then ", 3 viewers" while anybody watches.
  std::string accessibilityValue;
};
StatusPillContent statusPill(const HostRuntimeValues::Snapshot& snapshot);

// ---- Simulator grid

enum class TileDensity { compact, comfortable };
// Exactly "compact" is compact; every other text is comfortable.
TileDensity tileDensity(std::string_view stored);

struct GridMetrics {
  int tileMinimumWidth = 0;
  int tileMaximumWidth = 0;
  int spacing = 0;  // rows and columns alike
};
GridMetrics gridMetrics(TileDensity density);

// Those whose name holds the trimmed search (letter case ignored; the whole
// list for a blank search), ordered: viewers first, then booted, then by
// name without case, then by UDID.
std::vector<SimulatorTargetSummary> visibleSimulators(const std::vector<SimulatorTargetSummary>& targets,
                                                      std::string_view searchText,
                                                      const std::map<std::string, std::size_t>& viewerCounts);

// The display name of the device holding the simulator's control lock;
// nothing when nobody holds it or no paired device has that id (the raw id is
// never shown).
std::optional<std::string> lockOwnerName(const HostRuntimeValues::Snapshot& snapshot, std::string_view udid);

// The inventory's failure as the pane shows it: cleaned, cut at 240
// characters, "unknown error" when nothing readable is left.
std::string inventoryFailureMessage(std::string_view description);

struct EmptyGridContent {
  std::string symbol;
  std::string title;
  std::string message;
};
// "No matches" while the trimmed search holds text, else "No simulators".
EmptyGridContent emptyGridContent(std::string_view searchText);

// ---- Simulator tile

// "1 viewer", "3 viewers"; nothing for 0.
std::optional<std::string> viewerText(std::int64_t viewerCount);
// "Control off", "Stream off", "Stream + control off"; nothing with both allowed.
std::optional<std::string> tileAccessBadge(const HostSimulatorAccess& access);
// "Disconnect 1 viewer", "Disconnect 4 viewers"; "Disconnect viewers" for 0.
std::string disconnectText(std::int64_t viewerCount);
// "iOS 26.0, Booted, Stream allowed, Control blocked, 2 viewers, Locked by iPad Pro"
std::string tileAccessibilityValue(const SimulatorTargetSummary& target, const HostSimulatorAccess& access,
                                   std::int64_t viewerCount, const std::optional<std::string>& lockOwnerName);
// highlight while watched, success when booted, else card background.
ColorRole tileDotColor(const SimulatorTargetSummary& target, std::int64_t viewerCount);
// The four accessibility actions in order, as the tile's action menu lists them.
std::vector<std::string> tileActionNames(const HostSimulatorAccess& access, std::int64_t viewerCount);

// ---- Readiness panel

struct ReadinessRow {
  std::string symbol;
  std::string title;
  std::string detail;
  HostRuntimeValues::HealthLevel level = HostRuntimeValues::HealthLevel::ok;
  // "Restart", "Open Settings" or "Open Simulator"; empty for none.
  std::string action;
};
// Server, Network, Screen Recording, Xcode, Simulators, Pairing; then one row
// per other health check that is not ok (TLS Identity, WebRTC Capture,
// Keep-Alive; the ICE relay is the settings' business, a failed start the
// Server row's), so the verdict is never better than the health checks'.
std::vector<ReadinessRow> readinessRows(const HostRuntimeValues::Snapshot& snapshot,
                                        HostPermissionStatus screenRecording);
// The most severe row level.
HostRuntimeValues::HealthLevel readinessLevel(const std::vector<ReadinessRow>& rows);
// "Ready", "Review", "Blocked"
std::string_view readinessRowBadge(HostRuntimeValues::HealthLevel level);
// "Ready", "Needs review", "Blocked"
std::string_view readinessHeaderBadge(HostRuntimeValues::HealthLevel level);
BadgeTone readinessTone(HostRuntimeValues::HealthLevel level);
// The Simulator app "Open Simulator" tries first: under the resolved Xcode's
// developer directory, else under the default Xcode.
std::string simulatorAppPath(const HostRuntimeValues::Snapshot& snapshot);
inline constexpr std::string_view kFallbackSimulatorAppPath = "/Applications/Simulator.app";

// ---- Health banner

struct HealthBannerContent {
  // Not ok, not "ice", not dismissed; in the summary's order.
  std::vector<HostRuntimeValues::HealthCheck> visible;
  HostRuntimeValues::HealthLevel worst = HostRuntimeValues::HealthLevel::warning;
  // The one check's title; with several, "3 warnings present", "2 errors
  // detected", or both levels counted: "1 error and 2 warnings detected".
  std::string title;
  std::string detail;  // the first visible check's detail
  ColorRole tint = ColorRole::warning;
  std::string symbol;
  std::string dismissLabel;  // "Dismiss warning banner"
};
// Nothing when no check is left to show.
std::optional<HealthBannerContent> healthBanner(const HostRuntimeValues::HealthSummary& summary,
                                                const std::set<std::string>& dismissedCheckIDs);

// ---- Connect pane

inline constexpr std::string_view kPairingCodePlaceholder = "— — — — — —";
// The code when it has more than 5 characters, else the placeholder.
std::string shownPairingCode(const std::optional<std::string>& pairingCode);
// The warning under the bind picker, when the chosen kind of address is missing.
std::optional<std::string> bindWarning(HostNetworkBinding mode, const HostNetworkInfo& network);
// What the QR code encodes: the pairing link, else the connect link.
std::optional<std::string> qrCodeText(const HostRuntimeValues::Snapshot& snapshot);
// What the QR box says in place of the code when the server runs but has no
// address a phone could reach; nothing otherwise (the box waits for the code).
std::optional<std::string> qrUnavailableMessage(const HostRuntimeValues::Snapshot& snapshot);

// ---- Devices pane

struct DeviceMenuContent {
  // The chosen devices' ids, in the snapshot's order.
  std::vector<std::string> deviceIDs;
  // "Change role" is offered for exactly one device.
  bool offersRoleChange = false;
  std::string revokeText;  // "Revoke device" or "Revoke 3 devices"
};
// The context menu for the rows the platform names; nothing when none of
// them is a paired device (empty space, or only revoked ids).
std::optional<DeviceMenuContent> deviceMenu(const std::vector<PairedClientSummary>& clients,
                                            const std::set<std::string>& rowIDs);

}  // namespace tessaran
