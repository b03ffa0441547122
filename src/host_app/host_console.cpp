#include "host_app/host_console.h"

#include "host_app/connect_links.h"
#include "host_app/host_runtime_health.h"

namespace tessaran {

HostConsole::HostConsole(std::ostream& out, std::string version, std::string listenAddress)
    : out_(out), version_(std::move(version)), listenAddress_(std::move(listenAddress)) {}

void HostConsole::show(const HostRuntimeValues::Snapshot& snapshot) {
  showServerState(snapshot);
  if (std::holds_alternative<HostRuntimeValues::Running>(snapshot.serverState)) {
    showPairing(snapshot);
    showPairingPause(snapshot);
  }
  showHealth(snapshot.startupHealth);
}

void HostConsole::showServerState(const HostRuntimeValues::Snapshot& snapshot) {
  if (lastState_ == snapshot.serverState) return;
  const bool first = !lastState_.has_value();
  lastState_ = snapshot.serverState;
  // Before the first start there is nothing to report.
  if (first && std::holds_alternative<HostRuntimeValues::Idle>(snapshot.serverState)) return;
  if (const auto* running = std::get_if<HostRuntimeValues::Running>(&snapshot.serverState)) {
    out_ << "Tessaran host " << version_ << " is running as \"" << snapshot.hostDisplayName << "\".\n"
         << "  Port:          " << running->port << " (" << rawValue(running->transport) << ")\n"
         << "  Fingerprint:   " << snapshot.serverFingerprint.value_or("none (no TLS)") << "\n";
    // A new listener: its code and link are shown afresh.
    pairingShown_ = false;
  } else {
    out_ << "Server: " << HostRuntimeHealth::serverStateText(snapshot.serverState) << "\n";
  }
  out_.flush();
}

void HostConsole::showPairing(const HostRuntimeValues::Snapshot& snapshot) {
  const auto& code = snapshot.pairingCode;
  const bool enabled = snapshot.pairingEnabled;
  // No code because the paired devices' key cannot be read: the health checks say why.
  const bool held = enabled && !code && HostRuntimeHealth::pairingHeld(snapshot.startupHealth);
  // Until the pairing store has been read, there is nothing to show.
  if (enabled && !code && !held) return;
  if (pairingShown_ && code == lastCode_ && enabled == lastEnabled_ && held == lastHeld_) return;
  const bool first = !pairingShown_;
  lastCode_ = code;
  lastEnabled_ = enabled;
  lastHeld_ = held;
  pairingShown_ = true;
  const auto link = consoleConnectURL(snapshot);
  if (!enabled) {
    out_ << "  Pairing code:  none (pairing of new devices is off)\n";
  } else if (held) {
    out_ << "  Pairing code:  none (new pairings are held until the paired devices' key is back: see Health)\n";
  } else {
    out_ << "  Pairing code:  " << *code << (first ? "" : " (new)") << "\n";
  }
  out_ << "  Connect link:  " << link.value_or("none") << "\n";
  if (first) out_ << "Stop the host with Ctrl-C.\n";
  out_.flush();
}

void HostConsole::showPairingPause(const HostRuntimeValues::Snapshot& snapshot) {
  auto detail = HostRuntimeHealth::pairingPauseDetail(snapshot);
  if (detail == lastPauseDetail_) return;
  lastPauseDetail_ = detail;
  // Its end needs no line: the next code that works is shown as usual.
  if (!detail) return;
  out_ << "  " << *detail << "\n";
  out_.flush();
}

void HostConsole::showHealth(const HostRuntimeValues::HealthSummary& health) {
  if (lastChecks_ == health.checks) return;
  lastChecks_ = health.checks;
  if (health.checks.empty()) return;
  out_ << "Health: " << rawValue(health.level) << "\n";
  for (const auto& check : health.checks) {
    out_ << "  - " << rawValue(check.level) << ": " << check.title << " - " << check.detail << "\n";
  }
  out_.flush();
}

std::optional<std::string> HostConsole::consoleConnectURL(const HostRuntimeValues::Snapshot& snapshot) const {
  // A host bound to one address is reachable only there.
  if (listenAddress_ != "::" && listenAddress_ != "0.0.0.0") return connectURL(snapshot, listenAddress_);
  if (auto link = connectURL(snapshot)) return link;
  return connectURL(snapshot, "localhost");
}

}  // namespace tessaran
