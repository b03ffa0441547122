// The stand-in simctl: `simctl <verb> <arguments>`, on the device set of
// $TESSARAN_SIM_DEVICE_SET. Every invocation is journaled first, so tests can
// check the exact argument vector and DEVELOPER_DIR the host used.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <map>
#include <memory>

#include "base/json/json_writer.h"
#include "simctl/simctl.h"
#include "simulator_bridge/framework_log.h"

namespace tessaran::simctl {
namespace {

// Maps a verb to its command function and turns the outcome into an exit status. main() installs
// the log output, takes off a leading --set, builds the Context that the commands share, journals
// the call, and then looks up the verb. The same table feeds the help text, so a new entry is both
// callable and listed. A command reports failure by its return value or by throwing, and main()
// prints what was thrown.
struct Verb {
  int (*run)(const Context&, Arguments);
  const char* summary;
};

const std::map<std::string, Verb>& verbs() {
  // Built on the first call and kept for the life of the process; the map's ordering makes the
  // help list alphabetical.
  static const std::map<std::string, Verb> table = {
      {"boot", {boot, "Boot a device."}},
      {"create", {create, "Create a new device."}},
      {"delete", {deleteDevices, "Delete specified devices, unavailable devices, or all devices."}},
      {"erase", {erase, "Erase a device's contents and settings."}},
      {"install", {install, "Install an app on a device."}},
      {"io", {io, "Set up a device IO operation."}},
      {"launch", {launch, "Launch an application by identifier on a device."}},
      {"list", {list, "List available devices, device types, runtimes, or device pairs."}},
      {"listapps", {listapps, "Show the installed applications."}},
      {"location", {location, "Control a device's simulated location."}},
      {"openurl", {openurl, "Open a URL in a device."}},
      {"privacy", {privacy, "Grant, revoke, or reset privacy and permissions."}},
      {"push", {push, "Send a simulated push notification."}},
      {"shutdown", {shutdown, "Shutdown a device."}},
      {"spawn", {spawn, "Spawn a process by executing a given executable on a device."}},
      {"status_bar", {statusBar, "Set or clear status bar overrides."}},
      {"terminate", {terminate, "Terminate an application by identifier on a device."}},
      {"ui", {ui, "Get or Set UI options."}},
      {"uninstall", {uninstall, "Uninstall an app from a device."}},
  };
  return table;
}

void printHelp(std::ostream& out) {
  out << "usage: simctl [--set <path>] <subcommand> ...\n"
         "       simctl help [subcommand]\n"
         "Command line utility to control the Simulator (Tessaran stand-in).\n\n"
         "Subcommands:\n";
  // Pads names to a 16-character column: "boot" gets 16 - 4 = 12 blanks. The cap of 15 leaves at
  // least one blank after a longer name and keeps the unsigned subtraction from wrapping.
  for (const auto& [name, verb] : verbs()) out << "\t" << name << std::string(16 - std::min<std::size_t>(15, name.size()), ' ') << verb.summary << "\n";
}

// One line per invocation; several simctl processes may append at once.
void journal(const sim::DeviceSet& set, const std::vector<std::string>& arguments) {
  std::error_code error;
  // The folder must exist before the lock file and the journal can be created in it. The error
  // code form keeps a failure here from throwing.
  std::filesystem::create_directories(set.root(), error);
  json::JsonWriter writer;
  writer.set("arguments", arguments);
  // The key is left out when the variable is unset, which keeps that apart from an empty value.
  if (const char* developerDir = std::getenv("DEVELOPER_DIR")) writer.set("developerDir", std::string(developerDir));
  writer.set("pid", static_cast<std::int64_t>(::getpid()));
  writer.set("time", std::chrono::system_clock::now());
  std::string line = json::serialize(writer.take()) + "\n";
  try {
    sim::FileLock lock(set.root() / ".journal.lock");
    // The temporary stream is flushed and closed at the end of this statement, while the lock is
    // still held, so lines from parallel processes don't mix.
    std::ofstream(set.journal(), std::ios::app | std::ios::binary) << line;
  } catch (const std::exception&) {
    // A read-only set still answers queries.
  }
}

// What the device set's reader has to say (a device file it skipped) goes
// to standard error; the listing on standard output stays whole.
class StandardErrorLog final : public sim::FrameworkLogOutput {
 public:
  // Being noexcept, this would end the process if an exception escaped, hence the catch-all around
  // the output.
  void write(sim::FrameworkLogLevel level, std::string_view message) noexcept override {
    if (level == sim::FrameworkLogLevel::debug) return;
    try {
      std::cerr << "simctl: " << message << "\n";
    } catch (...) {
      // Nothing to be done: the command's own result still counts.
    }
  }
};

std::string ownFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  sim::setFrameworkLogOutput(std::make_shared<StandardErrorLog>());
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string setOverride;
  // Recognised only as the first argument and with a value. After the erase, arguments[0] is the
  // verb: `--set /x boot A` becomes `boot A`.
  if (arguments.size() >= 2 && arguments[0] == "--set") {
    setOverride = arguments[1];
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  Context context{.set = setOverride.empty() ? sim::DeviceSet::fromEnvironment() : sim::DeviceSet(setOverride),
                  .out = std::cout,
                  .err = std::cerr,
                  .toolFolder = ownFolder()};
  // Takes the raw argv, so --set and its path are recorded too, as are unknown verbs and help
  // calls.
  journal(context.set, std::vector<std::string>(argv + 1, argv + argc));

  if (arguments.empty() || arguments[0] == "help" || arguments[0] == "--help" || arguments[0] == "-h") {
    printHelp(arguments.empty() ? std::cerr : std::cout);
    return arguments.empty() ? kUsageStatus : 0;
  }
  auto verb = verbs().find(arguments[0]);
  if (verb == verbs().end()) {
    std::cerr << "Unrecognized subcommand: " << arguments[0] << "\n";
    printHelp(std::cerr);
    return kUsageStatus;
  }
  // SimctlFailure derives from std::runtime_error, so its handler must stand before the general
  // one, or its own status would be lost to 1.
  try {
    // The verb itself is cut off: `boot A` hands over just `A`. The span refers to the vector
    // above, which outlives the call.
    int status = verb->second.run(context, Arguments(arguments).subspan(1));
    std::cout.flush();
    return status;
  } catch (const SimctlFailure& failure) {
    // Pushes out what the command already printed, so it comes before the error message when both
    // streams share a target.
    std::cout.flush();
    std::cerr << failure.what() << "\n";
    return failure.status;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "An error was encountered processing the command: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace tessaran::simctl

int main(int argc, char** argv) { return tessaran::simctl::main(argc, argv); }
