// host_runtime_values.h: the values the host runtime publishes: its
// snapshot (what every window, the menu-bar extra and the console show), the
// server's state, the health summary, and the runtime's configuration error.
//
// Plain values with value semantics; every subscriber of the runtime gets its
// own copy of each snapshot. HostRuntime (host_runtime.h) derives from
// HostRuntimeValues so the names read HostRuntime::Snapshot and so on.
//
//   if (auto* running = std::get_if<HostRuntime::Running>(&snapshot.serverState)) port = running->port;
//   fromRaw<HostRuntime::HealthLevel>("warning");   // the level; "Warning" gives nothing
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json_fwd.h"
#include "base/raw_enum.h"
#include "base/typed_error.h"
#include "host_core/host_network.h"
#include "host_core/pairing_records.h"
#include "models/host_descriptors.h"

namespace tessaran {

struct HostRuntimeValues {
  enum class ServerTransport { http, https };

  // Ordered from best to worst.
  enum class HealthLevel { ok, warning, error };

  struct HealthCheck {
    // "network", "tls", "simulators", "webrtc", "ice", "keepalive", "capture" or "startup"
    std::string id;
    std::string title;
    std::string detail;
    HealthLevel level = HealthLevel::ok;
    bool operator==(const HealthCheck&) const = default;
  };

  struct HealthSummary {
    // The worst level among the checks; ok when there are none.
    HealthLevel level = HealthLevel::ok;
    std::vector<HealthCheck> checks;
    // When the summary was computed (wall clock).
    Date updatedAt;
    bool operator==(const HealthSummary&) const = default;
  };

  // The listener is up on `port`.
  struct Running {
    std::uint16_t port = 0;
    ServerTransport transport = ServerTransport::https;
    bool operator==(const Running&) const = default;
  };
  // The last start or the listener failed; the message is shown to the owner.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Starting {
    bool operator==(const Starting&) const = default;
  };
  using ServerState = std::variant<Running, Failed, Idle, Starting>;

  struct Snapshot {
    ServerState serverState = Idle{};
    bool pairingEnabled = true;
    std::optional<std::string> pairingCode;
    // While pairing is paused after repeated wrong codes: when the pause ends (wall clock).
    std::optional<Date> pairingPausedUntil;
    std::vector<PairedClientSummary> pairedClients;
    // Simulator UDID to its number of viewers.
    std::map<std::string, std::size_t> viewerCounts;
    // Simulator UDID to the non-secret id of the client holding its control lock.
    std::map<std::string, std::string> lockOwners;
    std::string hostDisplayName;
    std::optional<std::string> hostID;
    HostNetworkBinding bindMode = HostNetworkBinding::all;
    // Every address the host has, as detected (diagnostics, health checks);
    // what it hands out is advertisedNetworkInfo() of connect_links.h.
    HostNetworkInfo networkInfo;
    // The address the server listens on ("::": every one).
    std::string listenAddress = "::";
    std::optional<std::string> serverFingerprint;
    std::optional<HostXcodeInfo> xcodeInfo;
    std::optional<std::string> publicScheme;
    std::optional<std::uint16_t> publicPort;
    HealthSummary startupHealth;

    bool operator==(const Snapshot&) const = default;
  };

  enum class HostServerConfigurationErrorCase { tlsBootstrapFailed = 1, developerDirInstallFailed = 2 };

  class HostServerConfigurationError : public TypedError<HostServerConfigurationErrorCase> {
   public:
    // `cause` is already shortened; no full stop is added.
    static HostServerConfigurationError tlsBootstrapFailed(const std::string& cause) {
      return {Case::tlsBootstrapFailed, "TLS identity bootstrap failed: " + cause};
    }
    static HostServerConfigurationError developerDirInstallFailed(const std::string& path) {
      return {Case::developerDirInstallFailed, "Failed to configure Xcode developer directory at " + path + "."};
    }

   private:
    HostServerConfigurationError(Case errorCase, std::string message) : TypedError(errorCase, std::move(message)) {}
  };
};

template <>
struct RawEnumTable<HostRuntimeValues::ServerTransport> {
  static constexpr std::array entries{
      RawCase{HostRuntimeValues::ServerTransport::http, "HTTP"},
      RawCase{HostRuntimeValues::ServerTransport::https, "HTTPS"},
  };
};

template <>
struct RawEnumTable<HostRuntimeValues::HealthLevel> {
  static constexpr std::array entries{
      RawCase{HostRuntimeValues::HealthLevel::ok, "ok"},
      RawCase{HostRuntimeValues::HealthLevel::warning, "warning"},
      RawCase{HostRuntimeValues::HealthLevel::error, "error"},
  };
};

}  // namespace tessaran
