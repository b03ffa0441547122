// host_launch_agent.h: the keep-alive unit that restarts the host after a
// crash, and the expected-exit marker that stops a restart right after the
// owner's own quit.
//
// HostLaunchAgentManager writes a systemd user unit
// ($XDG_CONFIG_HOME/systemd/user/io.tessaran.TessaranHost.keepalive.service)
// that runs the host with TESSARAN_LAUNCHED_BY_KEEPALIVE=1 and
// Restart=on-failure: the running program, with the --data-dir and
// --secrets-dir it was started with (the autostart entry starts the very same
// command, host_login_item.h), so that it comes back with the same data; loads it with `systemctl --user daemon-reload` and
// `enable --now`, and unloads it with `disable --now`. systemctl is the tool
// root's when the root holds one, else the system's; every run has a 5 s
// time-out. A failed run whose output names one of the tolerated texts
// (the unit is already there, or not there) counts as done.
//
// A path the unit cannot carry is refused with HostLaunchAgentError before
// anything is written: systemd refuses quotes, backslashes and control
// characters in a program's path whatever the escaping, and a "..", and it
// drops a blank that ends the working directory; text that is not UTF-8 is
// dropped too. Otherwise the program is quoted (a blank stays in it) and "%"
// doubled; "$" stays as it is, systemd expands it in arguments only. Each
// argument is quoted with "\\" and "\"" escaped, "%" and "$" doubled; one
// with a control character, or not UTF-8, is refused.
//
// The marker (host-expected-exit.marker) and the copy of an executable that
// lies in a temporary folder (KeepAlive/, 0700, with the streams' peer module
// that lies beside it) live in the host's data folder.
// A process the unit started consumes a marker at most 30.0 s old and exits.
//
// The manager holds no state: the unit file, systemd's view and the marker
// are the state. Every operation blocks its caller (a systemctl run at most 5 s).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/typed_error.h"

namespace tessaran {

struct HostLaunchAgentSpec {
  std::string label;
  std::string executablePath;
  // What the program is started with: the folder options it was started with.
  std::vector<std::string> arguments;
  // The program the unit runs is a single executable: its "bundle".
  std::string bundlePath;
  std::filesystem::path unitPath;
  std::filesystem::path dataDirectory;
  std::uint32_t userID = 0;

  bool operator==(const HostLaunchAgentSpec&) const = default;
};

struct HostLaunchAgentCommandResult {
  std::string stdout;
  std::string stderr;
  std::int32_t status = 0;
  bool timedOut = false;
};

class HostLaunchAgentError : public UserFacingError {
 public:
  enum class Case {
    // systemctl failed; code() is its exit status.
    command,
    // A path the unit file cannot carry.
    unrepresentablePath,
    // The running executable is unknown.
    noExecutable,
  };

  HostLaunchAgentError(Case errorCase, std::int32_t code, std::string message)
      : UserFacingError(std::move(message)), case_(errorCase), code_(code) {}

  Case errorCase() const noexcept { return case_; }
  std::int32_t code() const noexcept { return code_; }

 private:
  Case case_;
  std::int32_t code_;
};

// $XDG_CONFIG_HOME, else ~/.config: where the unit and the autostart entry go.
std::filesystem::path userConfigFolder();

// The options of a host's command line (its arguments after the program's
// name) that a start without the owner must repeat: "--data-dir" and
// "--secrets-dir" with their folders, as given; nothing for a folder left to
// its default, or for a command line that does not parse.
std::vector<std::string> hostFolderArguments(std::span<const std::string_view> arguments);

class HostLaunchAgentManager {
 public:
  static constexpr std::string_view kLabel = "io.tessaran.TessaranHost.keepalive";
  static constexpr std::string_view kUnitFileName = "io.tessaran.TessaranHost.keepalive.service";
  static constexpr std::string_view kSystemctlPath = "/usr/bin/systemctl";
  static constexpr double kCommandTimeoutSeconds = 5.0;
  static constexpr std::string_view kMarkerFileName = "host-expected-exit.marker";
  static constexpr std::string_view kCopyFolder = "KeepAlive";
  static constexpr auto kMarkerAgeLimit = std::chrono::milliseconds(30000);
  static constexpr std::string_view kAgentVariable = "TESSARAN_LAUNCHED_BY_KEEPALIVE";

  using SpecProvider = std::function<HostLaunchAgentSpec()>;
  using EnvironmentProvider = std::function<std::map<std::string, std::string>()>;
  using NowProvider = std::function<std::filesystem::file_time_type()>;
  using CommandRunner =
      std::function<HostLaunchAgentCommandResult(const std::string& executable, const std::vector<std::string>& arguments)>;

  HostLaunchAgentManager(SpecProvider specProvider, EnvironmentProvider environmentProvider, NowProvider nowProvider,
                         CommandRunner commandRunner);

  // The running executable with the folder options of its own command line
  // (/proc/self/cmdline), the unit under $XDG_CONFIG_HOME and the marker in `dataDirectory`.
  static HostLaunchAgentManager live(std::filesystem::path dataDirectory);
  static HostLaunchAgentSpec defaultSpec(const std::filesystem::path& dataDirectory);

  // The spec as provided, without moving anything.
  HostLaunchAgentSpec providedSpec() const { return specProvider_(); }
  // The spec to install: an executable in a temporary folder is first copied to KeepAlive/.
  HostLaunchAgentSpec resolvedSpec() const;
  bool launchedByAgent() const;
  // True (and the marker deleted) when the unit started this process within 30.0 s of the owner's quit.
  bool consumeExpectedExitMarker() const;

  static std::filesystem::path expectedExitMarkerPath(const HostLaunchAgentSpec& spec);
  static std::filesystem::path keepAliveCopyPath(const HostLaunchAgentSpec& spec);
  static std::optional<std::filesystem::file_time_type> expectedExitMarkerDate(const HostLaunchAgentSpec& spec);
  static void clearExpectedExitMarker(const HostLaunchAgentSpec& spec);

  // The unit file's text; throws HostLaunchAgentError (unrepresentablePath).
  static std::string unitFileText(const HostLaunchAgentSpec& spec);
  // Writes the unit when its text changes; unloads the old one first unless the unit started this process.
  void installUnitFile(const HostLaunchAgentSpec& spec) const;
  // Deletes the unit file and the marker; never fails.
  static void removeUnitFile(const HostLaunchAgentSpec& spec);
  // daemon-reload, then enable --now.
  void bootstrapAgent(const HostLaunchAgentSpec& spec) const;
  // disable --now; only disable in a process the unit started, which ends by its own exit.
  void bootoutAgent(const HostLaunchAgentSpec& spec) const;

  static bool isTemporaryPath(std::string_view path);
  // Copies the program, and the peer module beside it when there is one; a
  // copy at least as new as the program, of its size, is kept as it is.
  static void copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to);

 private:
  void run(const std::vector<std::string>& arguments, std::initializer_list<std::string_view> tolerated) const;

  SpecProvider specProvider_;
  EnvironmentProvider environmentProvider_;
  NowProvider nowProvider_;
  CommandRunner commandRunner_;
};

}  // namespace tessaran
