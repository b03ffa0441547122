/*
 * Turns the command line into a HostAppOptions value and supplies the help text. One pass over the
 * arguments fills the options, with small parsers that check ports, paths, loop counts and
 * addresses. The first bad argument throws HostAppOptionsError, so a caller gets either a complete
 * result or none. Rules that involve two options are checked where the second one is seen, or
 * after the loop when their order must not matter.
 */
#include "host_app/host_app_options.h"

#include <asio/ip/address.hpp>
#include <charconv>
#include <vector>

namespace tessaran {
namespace {

// Parses into a wider type first, so 70000 is refused instead of wrapping to 4464. The end check
// refuses trailing text such as "80x", and empty text or a sign is already an error for
// from_chars.
std::uint16_t parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    throw HostAppOptionsError("--port needs a number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

// Normalising is purely textual: "/a/../b" becomes "/b" without touching the disk, so symbolic
// links are not resolved and the folder need not exist.
std::filesystem::path absolutePath(std::string_view option, std::string_view text) {
  std::filesystem::path path(text);
  if (!path.is_absolute()) throw HostAppOptionsError(std::string(option) + " needs an absolute path");
  return path.lexically_normal();
}

// Zero is refused rather than read as "choose for me"; the default applies only when the option is
// left out.
std::size_t parseConnectionLoops(std::string_view text) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > HostAppOptions::kMaxConnectionLoops) {
    throw HostAppOptionsError("--connection-loops needs a number from 1 to " +
                              std::to_string(HostAppOptions::kMaxConnectionLoops));
  }
  return value;
}

// ICE is handed addresses, never names to resolve.
std::string numericAddress(std::string_view text) {
  std::error_code error;
  const std::string address(text);
  // Called only for its error: the parsed address is dropped and the text is returned as it was
  // given. A name such as "localhost" sets the error.
  asio::ip::make_address(address, error);
  if (error) {
    throw HostAppOptionsError("--ice-local-address needs a numeric IPv4 or IPv6 address");
  }
  return address;
}

}  // namespace

// A repeated option replaces its earlier value, except for --ice-local-address, which collects.
// The default data folder is used as it comes; only a path given with --data-dir is checked and
// normalised.
HostAppOptions parseHostAppOptions(std::span<const std::string_view> arguments,
                                   std::filesystem::path defaultDataDirectory) {
  HostAppOptions options;
  options.dataDirectory = std::move(defaultDataDirectory);
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    std::string_view argument = arguments[index];
    std::optional<std::string_view> inlineValue;
    // Splits at the first equals sign only, so "--name=a=b" gives the name "a=b". Arguments
    // without the two dashes are not split, and "-h=1" ends up as an unknown option.
    if (auto equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
      inlineValue = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
    }
    // Call at most once for each option, because without an inline value it moves index on to the
    // next argument. That argument is taken as it stands: "--name --quit" sets the name to
    // "--quit" and requests nothing.
    auto value = [&]() -> std::string_view {
      if (inlineValue) return *inlineValue;
      if (index + 1 >= arguments.size()) throw HostAppOptionsError(std::string(argument) + " needs a value");
      return arguments[++index];
    };
    const bool isFlag = argument == "--help" || argument == "-h" || argument == "--version" || argument == "--no-bonjour" ||
                        argument == "--diagnostics" || argument == "--quit" || argument == "--factory-reset" ||
                        argument == "--yes";
    // Without this check "--yes=no" would be read as a confirmation.
    if (isFlag && inlineValue) throw HostAppOptionsError(std::string(argument) + " takes no value");
    if (argument == "--help" || argument == "-h") {
      // Parsing goes on after this, so a bad argument later in the line still throws even when
      // help was asked for.
      options.showHelp = true;
    } else if (argument == "--version") {
      options.showVersion = true;
    } else if (argument == "--port") {
      options.port = parsePort(value());
    } else if (argument == "--listen") {
      options.listenAddress = std::string(value());
      // Reached by "--listen=" or an empty argument; a missing value has already thrown in
      // value().
      if (options.listenAddress.empty()) throw HostAppOptionsError("--listen needs an address");
    } else if (argument == "--data-dir") {
      options.dataDirectory = absolutePath(argument, value());
    } else if (argument == "--secrets-dir") {
      options.secretsDirectory = absolutePath(argument, value());
    } else if (argument == "--no-bonjour") {
      options.advertise = false;
    } else if (argument == "--bind") {
      auto mode = fromRaw<HostNetworkBinding>(value());
      if (!mode) throw HostAppOptionsError("--bind needs all, lanOnly or tailscaleOnly");
      options.bindMode = *mode;
    } else if (argument == "--ice-local-address") {
      options.iceLocalAddresses.push_back(numericAddress(value()));
    } else if (argument == "--connection-loops") {
      options.connectionLoops = parseConnectionLoops(value());
    } else if (argument == "--name") {
      options.displayName = std::string(value());
    } else if (argument == "--diagnostics" || argument == "--quit" || argument == "--factory-reset") {
      const auto request = argument == "--diagnostics" ? HostAppRequest::diagnostics
                           : argument == "--quit"      ? HostAppRequest::quit
                                                       : HostAppRequest::factoryReset;
      // Giving the same request twice is accepted; only two different ones conflict.
      if (options.request && *options.request != request) {
        throw HostAppOptionsError("--diagnostics, --quit and --factory-reset exclude each other");
      }
      options.request = request;
    } else if (argument == "--yes") {
      options.assumeYes = true;
    } else {
      // Arguments without dashes land here too, as the program takes no positional ones.
      throw HostAppOptionsError("unknown option " + std::string(argument));
    }
  }
  // Checked after the loop so that --yes may stand before --factory-reset. An absent request also
  // compares unequal, so --yes alone is refused.
  if (options.assumeYes && options.request != HostAppRequest::factoryReset) {
    throw HostAppOptionsError("--yes only confirms --factory-reset");
  }
  return options;
}

// The limits and defaults are written out in the text. The range of --connection-loops in
// particular has to be changed along with kMaxConnectionLoops, from which the parser builds its
// own message.
std::string hostAppUsage(std::string_view program) {
  return "usage: " + std::string(program) + " [options]\n"
         "\n"
         "Serves this computer's simulators to paired phones and tablets over HTTPS.\n"
         "\n"
         "  --port N            port to listen on (default 4280; any free port when it is taken; 0: any)\n"
         "  --listen ADDRESS    address to listen on (default :: , every address)\n"
         "  --data-dir PATH     the host's data folder (default $XDG_DATA_HOME/Tessaran)\n"
         "  --secrets-dir PATH  keep the host's secrets as files in PATH instead of the desktop's secret store\n"
         "  --name NAME         the name paired devices show (default: this machine's host name)\n"
         "  --no-bonjour        do not announce the host on the local network (DNS-SD)\n"
         "  --bind MODE         whom to serve: all (default), lanOnly or tailscaleOnly\n"
         "  --ice-local-address ADDRESS\n"
         "                      gather the streams' ICE candidates on ADDRESS only (repeatable;\n"
         "                      default: every address that is up except loopback and link-local)\n"
         "  --connection-loops N\n"
         "                      serve connections on N threads, 1 to 64 (default: one per core this\n"
         "                      process may run on, as taskset or the service's CPU affinity allows)\n"
         "  --diagnostics       print the running host's diagnostics and exit\n"
         "  --quit              ask the running host to quit (it is not restarted)\n"
         "  --factory-reset     return the host to its first run: settings, secrets, data, open at login\n"
         "  --yes               confirm --factory-reset without asking\n"
         "  --version           print the version and exit\n"
         "  --help              print this text and exit\n";
}

}  // namespace tessaran
