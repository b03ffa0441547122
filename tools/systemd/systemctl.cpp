// The stand-in systemctl: `--user daemon-reload`, `--user enable [--now]
// UNIT`, `--user disable [--now] UNIT`, `--user is-enabled UNIT`. Every run
// is appended to $XDG_RUNTIME_DIR/fake-systemd/journal as its arguments,
// separated by blanks; an enabled unit is a file in .../enabled/. A unit
// without a file in $XDG_CONFIG_HOME/systemd/user gets systemctl's own
// "does not exist" answer and status 1. Nothing is ever started or stopped.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path environmentFolder(const char* name, const char* fallbackBelowHome) {
  if (const char* value = std::getenv(name); value != nullptr && *value == '/') return value;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / fallbackBelowHome;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const fs::path state = environmentFolder("XDG_RUNTIME_DIR", ".cache") / "fake-systemd";
  fs::create_directories(state / "enabled");
  {
    std::ofstream journal(state / "journal", std::ios::app);
    for (std::size_t index = 0; index < arguments.size(); ++index) journal << (index ? " " : "") << arguments[index];
    journal << "\n";
  }
  if (arguments.empty() || arguments.front() != "--user") {
    std::cerr << "System has not been booted with systemd as init system (PID 1). Can't operate.\n";
    return 1;
  }
  std::vector<std::string> words(arguments.begin() + 1, arguments.end());
  std::erase(words, std::string("--now"));
  if (words.size() == 1 && words[0] == "daemon-reload") return 0;
  if (words.size() != 2) {
    std::cerr << "Too few or too many arguments.\n";
    return 1;
  }
  const std::string& verb = words[0];
  const std::string& unit = words[1];
  const fs::path unitFile = environmentFolder("XDG_CONFIG_HOME", ".config") / "systemd" / "user" / unit;
  const fs::path enabled = state / "enabled" / unit;
  if (verb == "is-enabled") {
    const bool on = fs::exists(enabled);
    std::cout << (on ? "enabled" : "disabled") << "\n";
    return on ? 0 : 1;
  }
  if (verb == "enable" || verb == "disable") {
    if (!fs::exists(unitFile) && !(verb == "disable" && fs::exists(enabled))) {
      std::cerr << "Failed to " << verb << " unit: Unit file " << unit << " does not exist.\n";
      return 1;
    }
    if (verb == "enable") {
      std::ofstream(enabled).put('\n');
    } else {
      fs::remove(enabled);
    }
    return 0;
  }
  std::cerr << "Unknown command verb " << verb << ".\n";
  return 1;
}
