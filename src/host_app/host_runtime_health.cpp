/*
 * Turns what the runtime knows about the host into health checks, and those into the summary, the
 * short texts and the diagnostics report the owner reads. The functions keep no state:
 * regularChecks() builds the list from its inputs, and summary() gives that list an overall level.
 * Later questions are answered from the finished checks, found by their id and level, so both are
 * part of the contract and not just display data. withCaptureFailure() swaps a single check
 * without the inputs of the rest.
 */
#include "host_app/host_runtime_health.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/unicode/unicode.h"

namespace tessaran::HostRuntimeHealth {
namespace {

HealthCheck check(std::string id, std::string title, std::string detail, HealthLevel level) {
  return {.id = std::move(id), .title = std::move(title), .detail = std::move(detail), .level = level};
}

}  // namespace

// The separator goes before an address once the text has content, so two addresses give "a, b" and
// an empty list gives an empty string, which leaves the report's line with its label alone.
std::string addressList(const std::vector<HostNetworkAddress>& addresses) {
  std::string text;
  for (const auto& address : addresses) {
    if (!text.empty()) text += ", ";
    text += address.address;
  }
  return text;
}

// There is no warning level here: unreadable interfaces and an empty address list for the bind
// mode both count as error. The tests match those of networkHealthDetail(), so change the two
// together or the text will contradict its level.
HealthLevel networkHealthLevel(const HostNetworkInfo& network, HostNetworkBinding bindMode) {
  if (network.interfaceError) return HealthLevel::error;
  return network.addresses(bindMode).empty() ? HealthLevel::error : HealthLevel::ok;
}

std::string networkHealthDetail(const HostNetworkInfo& network, HostNetworkBinding bindMode) {
  // Not knowing the addresses is not having none.
  if (network.interfaceError) return "Cannot read the network interfaces: " + *network.interfaceError + ".";
  // Emptiness is judged for the bind mode, not for the host: with one tailnet address and no LAN
  // address, lanOnly reports that none was detected while tailscaleOnly reports 1 address.
  const bool empty = network.addresses(bindMode).empty();
  switch (bindMode) {
    case HostNetworkBinding::all:
      if (empty) return "No LAN or Tailscale addresses detected.";
      return "LAN: " + std::to_string(network.lan.size()) + ", Tailscale: " + std::to_string(network.tailscale.size()) +
             ".";
    case HostNetworkBinding::lanOnly:
      if (empty) return "Bind mode is LAN but no LAN address was detected.";
      return "LAN bind active with " + std::to_string(network.lan.size()) + " address(es).";
    case HostNetworkBinding::tailscaleOnly:
      if (empty) return "Bind mode is Tailscale but no tailnet address was detected.";
      return "Tailscale bind active with " + std::to_string(network.tailscale.size()) + " address(es).";
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so a new
  // bind mode needs its own case or its text is empty.
  return {};
}

// The order of the tests decides the answer. A TURN URL wins whether or not the settings are
// complete; after that `configured` splits into servers obtained (ok) and none obtained (warning).
// The STUN test is therefore reached only when `configured` is false, so a STUN-only list with
// complete settings is ok.
HealthCheck iceRelayHealthCheck(const std::vector<std::string>& iceServerURLs, bool configured) {
  std::vector<std::string> normalised;
  normalised.reserve(iceServerURLs.size());
  // Prefixes are compared in lower case and from the first character, so " TURN:relay " has to
  // become "turn:relay" before it can match "turn:".
  for (const auto& url : iceServerURLs) normalised.push_back(unicode::lowercased(unicode::trimmed(url)));
  auto any = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(normalised.begin(), normalised.end(), [&](const std::string& url) {
      return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) { return url.starts_with(prefix); });
    });
  };
  auto ice = [](std::string detail, HealthLevel level) { return check("ice", "ICE Relay", std::move(detail), level); };
  // Both schemes are listed because "turns:" does not begin with "turn:"; the fifth character
  // differs.
  if (any({"turn:", "turns:"})) return ice("TURN relay configured for cellular and NAT traversal.", HealthLevel::ok);
  if (configured && !normalised.empty()) return ice("ICE servers configured in Settings.", HealthLevel::ok);
  if (configured) return ice("ICE servers are configured in Settings but none could be obtained.", HealthLevel::warning);
  if (any({"stun:"})) {
    return ice("Only STUN configured. Add a TURN server in Settings → Network → ICE / TURN for reliable cellular streaming.",
               HealthLevel::warning);
  }
  // What remains is an unconfigured list that is empty or holds neither TURN nor STUN URLs.
  return ice("TURN is required for cellular clients. Configure it in Settings → Network → ICE / TURN.", HealthLevel::warning);
}

// Network, TLS, simulators, WebRTC and ICE are present in every result, whatever their level;
// keep-alive, pairing and capture appear only when there is trouble to tell. A missing "pairing"
// check thus means no trouble, which is how pairingHeld() reads it.
std::vector<HealthCheck> regularChecks(const Inputs& inputs) {
  std::vector<HealthCheck> checks;
  checks.push_back(check("network", "Network Reachability", networkHealthDetail(inputs.network, inputs.bindMode),
                         networkHealthLevel(inputs.network, inputs.bindMode)));
  // A trouble with the stored identity replaces the plain TLS check, so the list holds one entry
  // with the id "tls" and never two that disagree.
  if (inputs.tlsTrouble) {
    checks.push_back(tlsIdentityTroubleCheck(*inputs.tlsTrouble));
  } else {
    checks.push_back(inputs.tlsEnabled
                         ? check("tls", "TLS Identity", "TLS enabled with server identity.", HealthLevel::ok)
                         : check("tls", "TLS Identity", "TLS disabled (plaintext).", HealthLevel::warning));
  }
  checks.push_back(inputs.simulatorsDiscovered
                       ? check("simulators", "Simulator Mapping", "Booted simulator windows were discovered.",
                               HealthLevel::ok)
                       : check("simulators", "Simulator Mapping", "No booted simulator windows detected.",
                               HealthLevel::warning));
  checks.push_back(inputs.captureFrameworksAvailable
                       ? check("webrtc", "WebRTC Capture", "WebRTC capture dependencies available.", HealthLevel::ok)
                       : check("webrtc", "WebRTC Capture",
                               "WebRTC capture dependencies unavailable; fallback capture may be used.",
                               HealthLevel::warning));
  checks.push_back(iceRelayHealthCheck(inputs.iceServerURLs, inputs.iceConfigured));
  // The host serves on; only its restart after a crash is lost.
  if (inputs.keepAliveFailure) {
    checks.push_back(check("keepalive", "Keep-Alive", *inputs.keepAliveFailure, HealthLevel::warning));
  }
  if (inputs.pairingTrouble) checks.push_back(pairingStateTroubleCheck(*inputs.pairingTrouble));
  // Capture has to stay last. withCaptureFailure() removes this check and appends it again at the
  // end, then compares the lists; at another position an unchanged failure would look like a
  // change.
  if (inputs.captureFailure) checks.push_back(captureFailureCheck(*inputs.captureFailure));
  return checks;
}

namespace {

// A secret item as the owner's texts name it: enough to find it in the store or the folder.
std::string secretItemText(std::string_view service, std::string_view account, std::string_view location) {
  return "secret item \"" + std::string(service) + "\", account \"" + std::string(account) + "\", in " +
         std::string(location);
}

// What brings back an item that is missing (often a host started with other folders) or damaged.
std::string restoreItemAdvice(bool missing) {
  return missing ? "Restore that item (or start the host with the --secrets-dir it had)" : "Restore that item from a backup";
}

}  // namespace

// The level follows whether the host can serve. A damaged bundle was replaced by a new
// certificate, so it is a warning; with the password causes the bundle is kept but cannot be
// opened, so they are errors.
HealthCheck tlsIdentityTroubleCheck(const HostTLSIdentityTrouble& trouble) {
  using Cause = HostTLSIdentityTrouble::Cause;
  const std::string bundle = trouble.bundleURL.string();
  if (trouble.cause == Cause::bundleDamaged) {
    // Without a new file name, the fallback completes the sentence below as "The damaged file is
    // kept as it was."
    const std::string kept = trouble.keptAsURL ? trouble.keptAsURL->filename().string() : std::string("it was");
    return check("tls", "TLS Identity",
                 bundle + " could not be read (damaged), so a new certificate was made: the fingerprint changed and " +
                     "paired devices must pair again. The damaged file is kept as " + kept + ". To keep the old " +
                     "certificate instead, stop the host, put a backup copy of identity.p12 in its place and start " +
                     "the host again.",
                 HealthLevel::warning);
  }
  const std::string item = secretItemText(trouble.passwordService, trouble.passwordAccount, trouble.passwordLocation);
  std::string what;
  std::string restore;
  switch (trouble.cause) {
    case Cause::passwordMissing:
      what = "is missing";
      restore = restoreItemAdvice(true);
      break;
    case Cause::passwordMismatch:
      what = "does not open it (the file or the item was replaced or damaged)";
      restore = "Restore the item or the file that belong together";
      break;
    // bundleDamaged has already returned above, so this takes the remaining causes and words them
    // as a damaged item. A cause added to the enum would land here without a compiler error.
    default:
      what = "is damaged";
      restore = restoreItemAdvice(false);
      break;
  }
  return check("tls", "TLS Identity",
               "The certificate in " + bundle + " is kept, but its password (" + item + ") " + what +
                   ", so the host does not serve. " + restore +
                   " and restart the host to serve with the same certificate; or move identity.p12 away and " +
                   "restart the host for a new certificate (paired devices then pair again).",
               HealthLevel::error);
}

// The level carries meaning beyond display, because pairingHeld() tests for error. A missing or
// damaged key and an unavailable store are errors; a file that its key cannot read is a warning,
// since devices may pair again.
HealthCheck pairingStateTroubleCheck(const HostPairingPersistence::LoadResult::Trouble& trouble) {
  using Outcome = HostPairingPersistence::LoadResult::Outcome;
  const std::string file = trouble.stateURL.string();
  const std::string item = secretItemText(trouble.keyService, trouble.keyAccount, trouble.keyLocation);
  switch (trouble.outcome) {
    case Outcome::keyMissing:
    case Outcome::keyDamaged: {
      const bool missing = trouble.outcome == Outcome::keyMissing;
      return check("pairing", "Paired Devices",
                   "Paired devices are kept in " + file + ", but their key (" + item + ") is " +
                       (missing ? "missing" : "damaged") +
                       ": no paired device is recognised and new pairings are refused until you choose. " +
                       restoreItemAdvice(missing) +
                       " and restart the host to bring every device back; or move that file away and restart the " +
                       "host to pair every device anew.",
                   HealthLevel::error);
    }
    case Outcome::unavailable:
      return check("pairing", "Paired Devices",
                   "Paired devices in " + file + " cannot be read for now (" + trouble.reason +
                       "): no paired device is recognised, and pairings made now are not saved. Unlock the " +
                       "keyring (or start the secret service) and restart the host.",
                   HealthLevel::error);
    default: {
      // A known set-aside file is given by name only; otherwise the text shows the state file's
      // full path with an open-ended suffix.
      const std::string kept = trouble.setAsideURL ? trouble.setAsideURL->filename().string() : file + ".unreadable-…";
      return check("pairing", "Paired Devices",
                   file + " cannot be read with its key (" + trouble.reason +
                       "): paired devices must pair again. The file is kept as " + kept +
                       " before anything is saved in its place; to get them back, put a backup copy of it in " +
                       "its place and restart the host.",
                   HealthLevel::warning);
    }
  }
}

// The level is tested as well as the id: a "pairing" check at warning level, as for an unreadable
// state file, does not hold pairing.
bool pairingHeld(const HealthSummary& summary) {
  return std::any_of(summary.checks.begin(), summary.checks.end(), [](const HealthCheck& entry) {
    return entry.id == "pairing" && entry.level == HealthLevel::error;
  });
}

HealthCheck captureFailureCheck(const CaptureFailure& failure) {
  // Every session of the simulator is refused until a capture starts again.
  return check("capture", "Simulator Capture",
               "No capture of simulator " + failure.udid + " could start, so its sessions are refused: " +
                   failure.reason,
               HealthLevel::error);
}

// Brings the capture check up to date in a finished summary. Old entries are erased first, so at
// most one remains, and a failure that has gone away leaves none.
HealthSummary withCaptureFailure(HealthSummary summary, const std::optional<CaptureFailure>& failure, Date now) {
  std::vector<HealthCheck> checks = summary.checks;
  std::erase_if(checks, [](const HealthCheck& entry) { return entry.id == "capture"; });
  if (failure) checks.push_back(captureFailureCheck(*failure));
  // An unchanged list returns the summary as it came, with its old updatedAt, so repeated calls
  // with the same failure produce equal summaries.
  if (checks == summary.checks) return summary;
  // The level is computed anew, so it can also fall: when capture was the only error and the rest
  // are ok, clearing it gives ok. The name is qualified because the parameter `summary` hides the
  // function.
  return HostRuntimeHealth::summary(std::move(checks), now);
}

HealthCheck startupFailureCheck(const std::string& message) {
  return check("startup", "Host Startup", message, HealthLevel::error);
}

// The worst check decides: ok, warning, ok gives warning, and an empty list gives ok.
HealthSummary summary(std::vector<HealthCheck> checks, Date updatedAt) {
  HealthLevel level = HealthLevel::ok;
  // std::max compares the enumerators by value, so HealthLevel must keep its order from ok through
  // warning to error.
  for (const auto& entry : checks) level = std::max(level, entry.level);
  return {.level = level, .checks = std::move(checks), .updatedAt = updatedAt};
}

// Reads back the answer regularChecks() stored as the level of its "simulators" check. A summary
// without that check, such as one with only a startup failure, answers false.
bool simulatorsDiscovered(const HealthSummary& summary) {
  return std::any_of(summary.checks.begin(), summary.checks.end(), [](const HealthCheck& entry) {
    return entry.id == "simulators" && entry.level == HealthLevel::ok;
  });
}

// Gives text only while pairing is enabled and the snapshot holds a pause end. That end is not
// compared with the clock here, so the text lasts as long as the snapshot keeps the value.
std::optional<std::string> pairingPauseDetail(const HostRuntimeValues::Snapshot& snapshot) {
  if (!snapshot.pairingEnabled || !snapshot.pairingPausedUntil) return std::nullopt;
  // A pause lasts 15 minutes at most: the time of day says when.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(*snapshot.pairingPausedUntil);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // "%H:%M:%S" writes 8 characters and a terminating null, 9 bytes in all; a longer format must
  // still fit the 16, or strftime leaves the contents unspecified.
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return "Pairing is paused after repeated wrong codes until " + std::string(text) + ".";
}

std::string serverStateText(const HostRuntimeValues::ServerState& state) {
  if (const auto* running = std::get_if<HostRuntimeValues::Running>(&state)) {
    return "running " + std::string(rawValue(running->transport)) + " :" + std::to_string(running->port);
  }
  if (const auto* failed = std::get_if<HostRuntimeValues::Failed>(&state)) return "failed " + failed->message;
  if (std::holds_alternative<HostRuntimeValues::Starting>(state)) return "starting";
  // The alternative left after the three tests; a state added to the variant would also read as
  // idle until it gets a test of its own.
  return "idle";
}

// Builds the text line by line from the snapshot, with the version, permission state and log path
// from the context. The snapshot also carries the pairing code, which is meant for the owner's
// screen: no line prints it, and a new line must not either.
std::string diagnosticsReport(const HostRuntimeValues::Snapshot& snapshot, const ReportContext& context) {
  std::vector<std::string> lines;
  lines.push_back("TessaranHost Diagnostics");
  lines.push_back("App version: " + context.appVersion.value_or("unknown") + " (" + context.appBuild.value_or("unknown") +
                  ")");
  lines.push_back("Server: " + serverStateText(snapshot.serverState));
  lines.push_back(std::string("Pairing enabled: ") + (snapshot.pairingEnabled ? "true" : "false"));
  // Only the number of clients is written, not their names or ids.
  lines.push_back("Paired devices: " + std::to_string(snapshot.pairedClients.size()));
  lines.push_back("Host ID: " + snapshot.hostID.value_or("unknown"));
  lines.push_back("Xcode: " + (snapshot.xcodeInfo ? snapshot.xcodeInfo->version + " at " + snapshot.xcodeInfo->path
                                                  : std::string("not resolved")));
  lines.push_back("Screen Recording: " + context.screenRecording);
  lines.push_back("Bind mode: " + std::string(label(snapshot.bindMode)));
  lines.push_back("LAN addresses: " + addressList(snapshot.networkInfo.lan));
  lines.push_back("Tailscale addresses: " + addressList(snapshot.networkInfo.tailscale));
  lines.push_back("Tailscale DNS: " + snapshot.networkInfo.tailscaleDNSName.value_or("none"));
  lines.push_back("Startup log: " + context.startupLogPath.string());
  lines.push_back("");
  lines.push_back("Health checks:");
  if (snapshot.startupHealth.checks.empty()) lines.push_back("- ok: No warnings");
  for (const auto& entry : snapshot.startupHealth.checks) {
    lines.push_back("- " + std::string(rawValue(entry.level)) + ": " + entry.title + " - " + entry.detail);
  }
  std::string report;
  // Newlines go between lines only, so the report has no trailing one, and the empty entry above
  // becomes the blank line before the health checks.
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index > 0) report += '\n';
    report += lines[index];
  }
  return report;
}

}  // namespace tessaran::HostRuntimeHealth
