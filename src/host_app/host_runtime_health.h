// host_runtime_health.h: the host's health checks and the diagnostics report
// the owner copies for support.
//
// Pure functions of the values they are given; the runtime (host_runtime.h)
// gathers the inputs on its strand and stores the summary in its snapshot.
// The five regular checks always come in the order network, tls, simulators,
// webrtc, ice, followed by a "keepalive" warning only while the keep-alive
// unit could not be updated, a "pairing" check only while the stored
// pairings could not be read and a "capture" error only while the last capture
// a session asked for could not start; a "startup" check exists only in the
// summary of a start that failed before its listener was created, alone or
// with the "tls" check that says why the stored TLS identity stopped it.
// Nothing here reads or writes
// a secret: the ICE check looks at URLs only, never at user names or
// credentials, and the report holds no code or token.
//
//   auto checks = HostRuntimeHealth::regularChecks({.network = info, .bindMode = mode, ...});
//   auto summary = HostRuntimeHealth::summary(std::move(checks), now);
//   std::string text = HostRuntimeHealth::diagnosticsReport(snapshot, {...});
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host_app/host_runtime_values.h"
#include "host_core/host_pairing_persistence.h"
#include "host_services/host_identity.h"

namespace tessaran::HostRuntimeHealth {

using HealthLevel = HostRuntimeValues::HealthLevel;
using HealthCheck = HostRuntimeValues::HealthCheck;
using HealthSummary = HostRuntimeValues::HealthSummary;

// Error when the list the bind mode selects (all, lan or tailscale) is empty,
// or when the interfaces could not be read at all (the detail says why).
HealthLevel networkHealthLevel(const HostNetworkInfo& network, HostNetworkBinding bindMode);
std::string networkHealthDetail(const HostNetworkInfo& network, HostNetworkBinding bindMode);

// From the URLs of the ICE servers actually obtained and whether the owner's
// ICE settings are complete. Settings that are complete but gave no server
// (a refused or unreachable TURN service, every URL rejected) are a warning:
// sessions would get no relay.
HealthCheck iceRelayHealthCheck(const std::vector<std::string>& iceServerURLs, bool configured);

// A simulator whose capture could not start for a session, and why.
struct CaptureFailure {
  std::string udid;
  std::string reason;
  bool operator==(const CaptureFailure&) const = default;
};

// The "capture" error naming the simulator and the cause.
HealthCheck captureFailureCheck(const CaptureFailure& failure);

// The summary with its "capture" check made to say `failure` (removed for
// none; the other checks as they were), and its level and time anew when
// that changed it.
HealthSummary withCaptureFailure(HealthSummary summary, const std::optional<CaptureFailure>& failure, Date now);

struct Inputs {
  HostNetworkInfo network;
  HostNetworkBinding bindMode = HostNetworkBinding::all;
  // The server has a TLS identity (start always has one).
  bool tlsEnabled = true;
  // Booted simulator windows were found at start.
  bool simulatorsDiscovered = false;
  bool captureFrameworksAvailable = false;
  std::vector<std::string> iceServerURLs;
  bool iceConfigured = false;
  // Why the keep-alive unit could not be updated, as logged; nothing when it could.
  std::optional<std::string> keepAliveFailure;
  // What the start met of the stored TLS identity (it replaces the tls check).
  std::optional<HostTLSIdentityTrouble> tlsTrouble;
  // What the start met of the stored pairings (a "pairing" check).
  std::optional<HostPairingPersistence::LoadResult::Trouble> pairingTrouble;
  // The capture that last could not start for a session; nothing once one started.
  std::optional<CaptureFailure> captureFailure;
};

// network, tls, simulators, webrtc, ice: in that order; then keepalive when
// it failed, pairing when the stored pairings could not be read, and capture
// when a capture could not start.
std::vector<HealthCheck> regularChecks(const Inputs& inputs);

// The "tls" check ("TLS Identity") of a start that met a damaged identity:
// what was kept where, whether the certificate changed, and what the owner
// can do. A warning when a new identity serves, an error when none does.
HealthCheck tlsIdentityTroubleCheck(const HostTLSIdentityTrouble& trouble);
// The "pairing" check ("Paired Devices") of a start that could not read the
// stored pairings: the file, the key item and where it is kept, and what the
// owner can do. An error while devices can come back (key missing, damaged or
// unavailable), a warning when the file itself cannot be read.
HealthCheck pairingStateTroubleCheck(const HostPairingPersistence::LoadResult::Trouble& trouble);
// Whether new pairings are held (the "pairing" check is an error).
bool pairingHeld(const HealthSummary& summary);

// The only check of a start that failed before its listener was created.
HealthCheck startupFailureCheck(const std::string& message);

// The worst level of the checks (ok for none).
HealthSummary summary(std::vector<HealthCheck> checks, Date updatedAt);

// Whether a stored summary holds an ok "simulators" check.
bool simulatorsDiscovered(const HealthSummary& summary);

// The addresses in list order, joined by ", " ("" for none).
std::string addressList(const std::vector<HostNetworkAddress>& addresses);

// While pairing is paused after repeated wrong codes: "Pairing is paused
// after repeated wrong codes until 14:05:07." (local time); else nothing.
std::optional<std::string> pairingPauseDetail(const HostRuntimeValues::Snapshot& snapshot);

// "running HTTPS :4280", "failed <message>", "idle", "starting".
std::string serverStateText(const HostRuntimeValues::ServerState& state);

struct ReportContext {
  // The build's version and build number; "unknown" when absent.
  std::optional<std::string> appVersion;
  std::optional<std::string> appBuild;
  // The caller's description of the screen-recording permission.
  std::string screenRecording;
  std::filesystem::path startupLogPath;
};

// Lines joined by a line feed, none after the last.
std::string diagnosticsReport(const HostRuntimeValues::Snapshot& snapshot, const ReportContext& context);

}  // namespace tessaran::HostRuntimeHealth
