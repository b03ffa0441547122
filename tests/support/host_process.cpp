/*
 * Runs a host as a child process under a home of the test's own and learns about it solely through
 * its two output pipes. Launching prepares the settings, runtime folder and environment before the
 * spawn. After that, pump() is the one place that reads the pipes, into two growing buffers, and
 * every wait is a loop around it. Lines are handed out from the standard output buffer through a
 * position that only moves forward, so start-up parsing and a test's own waits share one sequence
 * of lines. Nothing is read between calls.
 */
#include "support/host_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "host_app/settings_defaults.h"
#include "host_core/tool_root.h"
#include "platform/defaults/user_defaults.h"
#include "support/build_paths.h"

namespace tessaran::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Built from nothing rather than copied from the test run, so the developer's own variables do not
// enter the map; only the sanitizer options are carried over.
std::map<std::string, std::string> confinedEnvironment(const std::filesystem::path& home) {
  std::map<std::string, std::string> environment{
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"PATH", "/usr/bin:/bin"},
      // The stand-in simulator toolchain of this build, with a device set of the test's own.
      {"TESSARAN_TOOL_ROOT", standInToolRoot().string()},
      {"TESSARAN_SIM_DEVICE_SET", HostProcess::deviceSet(home).string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
  };
  // The sanitizers' settings of the test run apply to the host too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that is unset stays absent instead of becoming an empty string.
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  return environment;
}

}  // namespace

// Skips leading spaces, then wants the label with a colon directly behind it: "Port" matches "
// Port:  4280" and gives "4280", but does not match "Portal: x". A label with nothing after the
// colon gives an empty string, not nothing.
std::optional<std::string> labelledValue(const std::string& line, std::string_view label) {
  auto start = line.find_first_not_of(' ');
  if (start == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(start);
  // After starts_with, the substr position is at most the length, so a line that ends with the
  // label gives an empty piece here and does not throw.
  if (!rest.starts_with(label) || rest.substr(label.size(), 1) != ":") return std::nullopt;
  rest.remove_prefix(label.size() + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return std::string(rest);
}

HostProcess HostProcess::launch(const Folders& folders, std::vector<std::string> extraArguments, Launch launch) {
  std::vector<std::string> arguments{"--port",       "0",
                                     "--listen",     "127.0.0.1",
                                     "--data-dir",   folders.dataDirectory.string(),
                                     "--secrets-dir", folders.secretsDirectory.string()};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  // A real Tailscale client on this machine must never be told to serve a
  // test's host: serving stays off unless the test switched it on itself.
  FileUserDefaults settings(folders.home / ".config" / "Tessaran" / "defaults.json");
  // Asks whether the setting exists, not whether it is true, so a value the test stored, either
  // way, is kept. This must happen before the spawn, for the host to find it at start-up.
  if (!settings.object(SettingsKeys::kTailscaleServeEnabled)) {
    settings.set(DefaultsValue(false), SettingsKeys::kTailscaleServeEnabled);
  }
  std::filesystem::create_directories(folders.home / "run");
  // A runtime folder is meant to be accessible to its owner alone, whatever the umask gave it.
  std::filesystem::permissions(folders.home / "run", std::filesystem::perms::owner_all);
  auto environment = confinedEnvironment(folders.home);
  // Applied last, so that the caller's variables win over the confined ones.
  for (auto& [name, value] : launch.environment) environment[name] = value;
  std::string executable = hostExecutable().string();
  if (!launch.wrapper.empty()) {
    // The host's path goes in front first, then the wrapper's tail in front of that. With the
    // wrapper {"unshare", "-n"} the arguments become "-n", the host's path, "--port", "0" and so
    // on, and "unshare" is what gets run.
    arguments.insert(arguments.begin(), executable);
    arguments.insert(arguments.begin(), launch.wrapper.begin() + 1, launch.wrapper.end());
    executable = launch.wrapper.front();
  }
  return HostProcess(ChildProcess::spawn({.executablePath = executable,
                                        .arguments = std::move(arguments),
                                        .environment = std::move(environment)}));
}

// Unlike launch(), this starts from the test's current environment. The device set comes from the
// same deviceSet(home) the host was given, so both work on the same devices.
HostProcessResult HostProcess::simctl(const std::filesystem::path& home, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "simctl");
  auto environment = currentEnvironment();
  environment["TESSARAN_SIM_DEVICE_SET"] = deviceSet(home).string();
  environment["DEVELOPER_DIR"] = (standInToolRoot() / "Applications/Xcode.app/Contents/Developer").string();
  environment.erase("DISPLAY");
  return HostProcessRunner{.executablePath = "/usr/bin/xcrun",
                           .arguments = std::move(arguments),
                           .environment = std::move(environment),
                           .timeout = 60,
                           .toolRoot = ToolRoot(standInToolRoot().string())}
      .run();
}

HostProcess HostProcess::start(const Folders& folders, std::vector<std::string> extraArguments, Launch launch) {
  HostProcess host = HostProcess::launch(folders, std::move(extraArguments), std::move(launch));
  host.awaitStartup();
  return host;
}

// Clears the old values first; otherwise those of an earlier start would satisfy the loop at once
// after a restart. The four lines may come in any order, and one deadline covers them all.
void HostProcess::awaitStartup(std::chrono::milliseconds limit) {
  port_ = 0;
  fingerprint_.clear();
  pairingCode_.clear();
  connectLink_.clear();
  auto deadline = Clock::now() + limit;
  while (port_ == 0 || fingerprint_.empty() || pairingCode_.empty() || connectLink_.empty()) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Accepts every line, so all output up to the last awaited value is used up and a later
    // waitForLine() does not see it.
    auto line = waitForLine([](const std::string&) { return true; }, remaining);
    if (!line) {
      // Stopping first also drains the pipes, so the message includes the host's last words.
      stop();
      throw std::runtime_error("the host did not start; it wrote:\n" + stdout_ + "\n" + stderr_);
    }
    // stoi stops at the first character that is not a digit: "4280 (HTTPS)" gives 4280.
    if (auto port = labelledValue(*line, "Port")) port_ = static_cast<std::uint16_t>(std::stoi(*port));
    if (auto fingerprint = labelledValue(*line, "Fingerprint")) fingerprint_ = fingerprint->substr(0, 64);
    if (auto code = labelledValue(*line, "Pairing code")) pairingCode_ = *code;
    if (auto link = labelledValue(*line, "Connect link")) connectLink_ = *link;
  }
}

// Buffered lines are examined before the time is checked, so even a limit of zero finds one that
// has already been read. With "a\nb" buffered, "a" is handed out and the position becomes 2; "b"
// waits for its line feed.
std::optional<std::string> HostProcess::waitForLine(const std::function<bool(const std::string&)>& matches,
                                                    std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto end = stdout_.find('\n', consumed_);
    if (end != std::string::npos) {
      std::string line = stdout_.substr(consumed_, end - consumed_);
      // Moves on before the match is tried: a line that does not match is skipped for good, though
      // it stays in standardOutput().
      consumed_ = end + 1;
      if (matches(line)) return line;
      continue;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0 || !pump(remaining)) return std::nullopt;
  }
}

// Makes at most one read per stream, so a caller that wants everything must call it repeatedly.
bool HostProcess::pump(std::chrono::milliseconds limit) {
  pollfd descriptors[2] = {{child_.standardOutput(), POLLIN, 0}, {child_.standardError(), POLLIN, 0}};
  if (descriptors[0].fd < 0 && descriptors[1].fd < 0) return false;
  // A timeout or an interrupted poll is not the end of the streams; callers keep their own
  // deadlines.
  if (::poll(descriptors, 2, static_cast<int>(limit.count())) <= 0) return true;
  std::string* targets[2] = {&stdout_, &stderr_};
  for (int index = 0; index < 2; ++index) {
    // poll ignores a negative descriptor, so one closed stream does not disturb the other. Any
    // event counts, a hang-up included, because the read below is what detects the end.
    if (descriptors[index].fd < 0 || descriptors[index].revents == 0) continue;
    char buffer[4096];
    ssize_t count = ::read(descriptors[index].fd, buffer, sizeof buffer);
    if (count > 0) {
      targets[index]->append(buffer, static_cast<std::size_t>(count));
    } else if (index == 0) {
      child_.closeStandardOutput();
    } else {
      child_.closeStandardError();
    }
  }
  return true;
}

std::optional<int> HostProcess::waitForExit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!child_.tryReap()) {
    if (Clock::now() > deadline) return std::nullopt;
    // Reading while waiting matters: a host blocked on a full pipe would never exit.
    pump(std::chrono::milliseconds(50));
  }
  // Output can remain in the pipes after the exit. The drain is bounded because a process the host
  // started may still hold them open.
  auto drainDeadline = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < drainDeadline && pump(std::chrono::milliseconds(50))) {
  }
  return child_.status();
}

int HostProcess::stop() {
  // A reaped process's number may already belong to another process, so it must not be signalled.
  if (!child_.reaped()) child_.signal(SIGTERM);
  // Only a guard against a host that hangs: under sanitizers on a busy
  // machine a clean stop (and the leak check at exit) takes well over 10 s.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!child_.tryReap()) {
    if (Clock::now() > deadline) {
      child_.signal(SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait needs no deadline.
      child_.waitForExit();
      break;
    }
    pump(std::chrono::milliseconds(50));
  }
  // What it wrote last: the pipes end with the process.
  auto drainDeadline = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < drainDeadline && pump(std::chrono::milliseconds(50))) {
  }
  return child_.status().value_or(-1);
}

}  // namespace tessaran::testing
