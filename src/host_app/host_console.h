// host_console.h: what tessaran-host tells the owner on standard output, as
// a subscriber of the runtime's snapshots.
//
// When the server comes up: the version, the host's name, the port and the
// certificate's fingerprint; then the pairing code and its connect link, and a
// new code and link whenever the code changes (it expires, is used, or is
// replaced after repeated wrong guesses), and a line when pairing is paused
// after repeated wrong codes, saying until when, or held because the paired
// devices' key cannot be read. Besides: the server's state when it
// changes ("Server: failed <message>", "Server: idle", ...) and the health
// checks when they change. The pairing code appears nowhere else; no token or
// TURN credential is ever printed. Each group of lines is flushed at once, so
// a reader on a pipe sees it.
//
// Not thread-safe: one subscriber coroutine feeds it.
//
//   HostConsole console(std::cout, "0.1.0", options.listenAddress);
//   for (;;) console.show(co_await updates.next());
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host_app/host_runtime_values.h"

namespace tessaran {

class HostConsole {
 public:
  // `listenAddress` names the host in the connect link unless it is a
  // wildcard ("::", "0.0.0.0"); then the link takes the host the tray's link
  // takes (connect_links.h), or "localhost" when the host knows no address.
  HostConsole(std::ostream& out, std::string version, std::string listenAddress);

  void show(const HostRuntimeValues::Snapshot& snapshot);

 private:
  void showServerState(const HostRuntimeValues::Snapshot& snapshot);
  void showPairing(const HostRuntimeValues::Snapshot& snapshot);
  void showPairingPause(const HostRuntimeValues::Snapshot& snapshot);
  void showHealth(const HostRuntimeValues::HealthSummary& health);
  std::optional<std::string> consoleConnectURL(const HostRuntimeValues::Snapshot& snapshot) const;

  std::ostream& out_;
  std::string version_;
  std::string listenAddress_;
  std::optional<HostRuntimeValues::ServerState> lastState_;
  std::optional<std::vector<HostRuntimeValues::HealthCheck>> lastChecks_;
  std::optional<std::string> lastCode_;
  bool lastEnabled_ = true;
  bool lastHeld_ = false;
  bool pairingShown_ = false;
  std::optional<std::string> lastPauseDetail_;
};

}  // namespace tessaran
