// host_process.h: one tessaran-host process for the end-to-end tests,
// started as a user would start it but confined to a temporary home: its
// data folder, its secrets folder (the file store, never a desktop keyring)
// and $HOME all lie in the test's own folder, and it listens on loopback
// only, on a port the system chooses. It runs against the stand-in simulator
// toolchain of this build (TESSARAN_TOOL_ROOT), with a device set and a
// runtime folder (XDG_RUNTIME_DIR) of its own under that home. The toolchain's
// root also holds the stand-in systemctl (tools/systemd), which keeps its
// journal and unit state in that runtime folder (fake-systemd/): open at
// login and the keep-alive unit never reach the user's real systemd.
// Tailscale serving is switched off in its settings unless the test stored
// the setting itself.
//
//   HostProcess host = HostProcess::start(folders);
//   host.port(); host.fingerprint(); host.pairingCode();   // from its start-up lines
//   EXPECT_EQ(host.stop(), 0);                            // SIGTERM, then its exit status
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_core/process_runner.h"
#include "platform/process/child_process.h"

namespace tessaran::testing {

class HostProcess {
 public:
  struct Folders {
    std::filesystem::path home;
    std::filesystem::path dataDirectory;
    std::filesystem::path secretsDirectory;
  };

  // How the process is started beyond the defaults: variables added to (or
  // replacing) the confined environment, and a command that runs the host
  // (its last arguments are the host's path and arguments), such as unshare.
  struct Launch {
    std::map<std::string, std::string> environment;
    std::vector<std::string> wrapper;
  };

  // Starts the host and waits (60 s at most: it resolves Xcode and checks the
  // simulator frameworks first, slow on a loaded machine) until it has printed its port,
  // fingerprint and pairing code. Throws std::runtime_error otherwise, with
  // what the host wrote.
  static HostProcess start(const Folders& folders, std::vector<std::string> extraArguments = {}, Launch launch = {});

  // Starts the host without waiting for anything.
  static HostProcess launch(const Folders& folders, std::vector<std::string> extraArguments = {}, Launch launch = {});

  // Waits for the host's next start-up block (after launch(), or after a
  // restart on SIGHUP): its port, fingerprint, code and link, as start() does.
  // The limit only guards against a host that never starts: a sanitized host
  // on a machine busy with parallel tests can take a minute.
  void awaitStartup(std::chrono::milliseconds limit = std::chrono::seconds(120));

  // Sends a signal to the host.
  void signal(int signalNumber) { child_.signal(signalNumber); }
  pid_t pid() const noexcept { return child_.pid(); }

  // The simulator device set of a host started with that home.
  static std::filesystem::path deviceSet(const std::filesystem::path& home) { return home / "Devices"; }

  // The stand-in simctl on that device set, as the owner would run it
  // ("create", "boot", "io ... tap"...).
  static HostProcessResult simctl(const std::filesystem::path& home, std::vector<std::string> arguments);

  std::uint16_t port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& pairingCode() const { return pairingCode_; }
  const std::string& connectLink() const { return connectLink_; }

  // Reads the host's output until a line satisfies `matches` or the time
  // runs out; the line, or nothing.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& matches,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Everything the host has written so far on each stream.
  const std::string& standardOutput() const { return stdout_; }
  const std::string& standardError() const { return stderr_; }

  // Waits for the process to end by itself and drains its output; its exit
  // status, or nothing when it still runs after `limit` (it keeps running).
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // SIGTERM, then waits (120 s at most, then SIGKILL) and drains its output;
  // the exit status, or the signal that ended it.
  int stop();

 private:
  explicit HostProcess(ChildProcess child) : child_(std::move(child)) {}
  // Reads whatever is there within `limit`; false when both streams ended.
  bool pump(std::chrono::milliseconds limit);

  ChildProcess child_;
  std::string stdout_;
  std::string stderr_;
  std::size_t consumed_ = 0;  // stdout bytes already handed out as lines
  std::uint16_t port_ = 0;
  std::string fingerprint_;
  std::string pairingCode_;
  std::string connectLink_;
};

// The value after "<label>:" on a start-up line ("  Port:  4280 (HTTPS)" → "4280 (HTTPS)"), or nothing.
std::optional<std::string> labelledValue(const std::string& line, std::string_view label);

}  // namespace tessaran::testing
