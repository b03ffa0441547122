// host_app_options.h: the command line of tessaran-host.
//
//   tessaran-host [--port N] [--listen ADDRESS] [--data-dir PATH]
//                 [--secrets-dir PATH] [--name NAME] [--no-bonjour]
//                 [--bind all|lanOnly|tailscaleOnly] [--ice-local-address ADDRESS]...
//                 [--connection-loops N] [--help] [--version]
//   tessaran-host --diagnostics | --quit | --factory-reset [--yes]
//
// Every option has a default, so the bare command serves on port 4280 (any
// free port when it is taken) with the data folder $XDG_DATA_HOME/Tessaran
// and the desktop's secret store. --secrets-dir keeps the host's secrets in
// files in that folder instead, whether or not a Secret Service is running
// (for tests and machines without a desktop session).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.h"
#include "host_core/host_network.h"

namespace tessaran {

// A request to the running host instead of serving.
enum class HostAppRequest { diagnostics, quit, factoryReset };

struct HostAppOptions {
  static constexpr std::uint16_t kDefaultPort = 4280;
  static constexpr std::size_t kMaxConnectionLoops = 64;

  // 0: any free port. Another port that is taken falls back to any free one.
  std::uint16_t port = kDefaultPort;
  // Where the listener binds: "::" (every address, IPv4 too), or one address.
  std::string listenAddress = "::";
  std::filesystem::path dataDirectory;
  std::optional<std::filesystem::path> secretsDirectory;
  // The name clients show for this host; the machine's host name by default.
  std::optional<std::string> displayName;
  // Whether the host announces itself on the local network (DNS-SD).
  bool advertise = true;
  // Which peers the server admits and which addresses it advertises.
  HostNetworkBinding bindMode = HostNetworkBinding::all;
  std::optional<HostAppRequest> request;
  // Confirms --factory-reset without asking.
  bool assumeYes = false;
  // The only addresses the streams' ICE gathers on (numeric IPv4 or IPv6);
  // none: every address that is up except loopback and link-local.
  std::vector<std::string> iceLocalAddresses;
  // How many event loops, each a thread, serve connections (the host's own
  // loop among them); none: one per core the process may run on.
  std::optional<std::size_t> connectionLoops;
  bool showHelp = false;
  bool showVersion = false;

  bool operator==(const HostAppOptions&) const = default;
};

class HostAppOptionsError : public UserFacingError {
 public:
  explicit HostAppOptionsError(std::string message) : UserFacingError(std::move(message)) {}
};

// The arguments after the program's name. Throws HostAppOptionsError for an
// unknown option, a missing or malformed value, or a relative path.
HostAppOptions parseHostAppOptions(std::span<const std::string_view> arguments,
                                   std::filesystem::path defaultDataDirectory);

// The help text, "usage: <program> [options]" first.
std::string hostAppUsage(std::string_view program = "tessaran-host");

}  // namespace tessaran
