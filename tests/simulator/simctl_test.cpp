#include <signal.h>

#include <gmock/gmock.h>

#include "models/simctl_device_list.h"
#include "standin_fixture.h"

namespace tessaran::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Simctl : public StandInToolchain {
 protected:
  // An application bundle with the bundle identifier in its Info.plist.
  std::filesystem::path makeApp(const std::string& bundleIdentifier) {
    // The folder name is fixed, so a second call in one test rewrites the same bundle with the new
    // identifier instead of adding another.
    auto app = folder_ / "Demo.app";
    std::filesystem::create_directories(app);
    // The stream is a temporary and closes at the end of this statement, so the plist is complete
    // on disk before the path is handed to "install".
    std::ofstream(app / "Info.plist") << "<plist><dict>\n<key>CFBundleIdentifier</key>\n<string>" << bundleIdentifier
                                      << "</string>\n</dict></plist>";
    return app;
  }
};

// The tests of "simctl list", a CTest entry of their own (CTest runs one per
// gtest suite): every test starts the sanitized tool a few times, slow on a
// loaded machine, and each entry's time limit then covers half the starts.
class SimctlList : public StandInToolchain {};

// Walks the groups one by one, because the list is keyed by runtime and not by device. The result
// points into `list`, which must therefore outlive it; so a parsed list is kept in a variable
// before it is searched. An unknown udid gives null and leaves `runtime` as it was.
const json::Json* findDevice(const json::Json& list, const std::string& udid, std::string* runtime = nullptr) {
  for (const auto& [key, devices] : list.at("devices").items()) {
    // Bound by reference: the address returned below has to be that of the element in `list`, not
    // of a loop copy.
    for (const auto& device : devices) {
      if (device.at("udid") == udid) {
        if (runtime) *runtime = key;
        return &device;
      }
    }
  }
  return nullptr;
}

TEST_F(SimctlList, ListsDevicesAsJsonGroupedByRuntime) {
  auto booted = create("Phone A");
  auto idle = create("Phone B", "com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro");
  boot(booted);
  // Only the first device was booted, so one list has to show both states.
  auto result = simctl({"list", "devices", "--json"});
  ASSERT_EQ(result.status, 0) << result.stderr;
  auto list = json::parse(result.stdout);
  std::string runtime;
  const auto* first = findDevice(list, booted, &runtime);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(runtime, "com.apple.CoreSimulator.SimRuntime.iOS-18-2");
  EXPECT_EQ(first->at("state"), "Booted");
  EXPECT_EQ(first->at("name"), "Phone A");
  EXPECT_EQ(first->at("isAvailable"), true);
  const auto* second = findDevice(list, idle);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->at("state"), "Shutdown");
  // For an available device the key must be missing altogether, not present with an empty value.
  EXPECT_FALSE(second->contains("availabilityError"));
}

TEST_F(SimctlList, DeviceListDecodesWithTheHostsDecoder) {
  auto booted = create("Phone A");
  create("Phone B");
  boot(booted);
  // Feeds the tool's real output to the types the host uses, so a field whose name or shape
  // differs between the two shows up here.
  auto list = json::decodeText<SimctlDevicesResponse>(simctl({"list", "devices", "--json"}).stdout);
  auto summaries = list.bootedTargetSummaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].udid, booted);
  EXPECT_EQ(summaries[0].name, "Phone A");
  // The same runtime as the group key below, which ends in "iOS-18-2", in its readable form.
  EXPECT_EQ(summaries[0].runtime, "iOS 18.2");
  EXPECT_EQ(summaries[0].state, SimulatorState::booted);
  const auto& group = list.devices.at("com.apple.CoreSimulator.SimRuntime.iOS-18-2");
  ASSERT_EQ(group.size(), 2u);
  // Index 1 counts on "Phone B" coming second, which holds for creation order and for name order.
  // The summaries above leave this device out because it is not booted, while the decoded group
  // keeps it.
  EXPECT_EQ(group[1].simulatorState(), SimulatorState::shutdown);
  EXPECT_EQ(group[1].isAvailable, true);
}

// SIGKILL cannot be handled, so the device process has no chance to tidy up its files. The wait
// afterwards lasts at most 200 times 5 ms, about one second, and ends without a failure of its
// own; the state in the list is what fails if the device still counts as booted.
TEST_F(Simctl, BootedOnlyWhileTheDeviceProcessLives) {
  auto udid = create("Phone");
  boot(udid);
  auto pid = set().runningProcess(udid);
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  // The pid file and the record still say booted; neither may be believed.
  for (int attempt = 0; attempt < 200 && set().isBooted(udid); ++attempt) usleep(5000);
  auto list = json::parse(simctl({"list", "devices", "-j"}).stdout);
  EXPECT_EQ(findDevice(list, udid)->at("state"), "Shutdown");
  // And the device boots again.
  boot(udid);
  // What the killed process left behind must not block a second boot.
  EXPECT_TRUE(set().isBooted(udid));
}

// A test that leaves a device running, even one simctl no longer sees (no
// pid file, as a boot cut short leaves it): tear-down ends the process,
// waits for it and removes the set, without throwing.
TEST_F(Simctl, TearDownEndsEveryDeviceProcessOfTheSet) {
  const auto udid = create("Left Running");
  boot(udid);
  const auto pid = set().runningProcess(udid);
  ASSERT_TRUE(pid);
  // A pidfd stays tied to this one process, whereas the bare number could be reused once the
  // process is gone. It has to be opened while the process still runs, hence before tear-down.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  ASSERT_GE(process, 0);
  // From here on the pid file can no longer lead to the process, so tear-down has to find it by
  // other means.
  std::filesystem::remove(set().file(udid, sim::DeviceFiles::kPid));

  // Called by hand so that its effects can be checked inside the test. The framework calls it once
  // more after the body, so it must also cope with a set that is already removed.
  EXPECT_NO_THROW(TearDown());
  // A pidfd becomes readable when its process ends. With a timeout of 0 poll() does not wait: it
  // returns 1 if the process has already ended and 0 if it still runs, so tear-down must have done
  // the waiting itself.
  pollfd ended{.fd = process, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the device process still runs";
  EXPECT_FALSE(std::filesystem::exists(folder_));
  ::close(process);
}

TEST_F(Simctl, ShutdownOfAShutDownDeviceFailsLikeTheRealTool) {
  auto udid = create("Phone");
  boot(udid);
  EXPECT_EQ(simctl({"shutdown", udid}).status, 0);
  // Checked at once, without polling: when the command returns, the device must already be down
  // and its socket file gone.
  EXPECT_FALSE(set().isBooted(udid));
  EXPECT_FALSE(std::filesystem::exists(set().file(udid, sim::DeviceFiles::kHidSocket)));
  auto again = simctl({"shutdown", udid});
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.stderr, HasSubstr("current state: Shutdown"));
}

TEST_F(Simctl, EraseIsRefusedWhileBooted) {
  auto udid = create("Phone");
  boot(udid);
  // Gives erase something to remove; without a stored location the last check would also pass on a
  // device that was never erased.
  ASSERT_EQ(simctl({"location", udid, "set", "52.5,13.4"}).status, 0);
  auto refused = simctl({"erase", udid});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.stderr, HasSubstr("current state: Booted"));
  ASSERT_EQ(simctl({"shutdown", udid}).status, 0);
  EXPECT_EQ(simctl({"erase", udid}).status, 0);
  EXPECT_FALSE(set().device(udid)->settings.location.has_value());
}

struct BadInput {
  const char* name;
  std::vector<std::string> arguments;  // "$U" stands for a shut-down device, "$B" for a booted one
  // Need only occur somewhere in standard error; it is not the whole text.
  std::string message;
};

// The rows share two devices, so a command that wrongly got through could change the state that
// later rows depend on. Placeholders are used because the udids are known only at run time:
// {"boot", "$B"} becomes "boot" with the udid of "On", and is refused with "current state:
// Booted".
TEST_F(Simctl, BadInputFailsWithAClearMessage) {
  auto shutDown = create("Off");
  auto booted = create("On");
  boot(booted);
  for (auto c : std::vector<BadInput>{
           {"UnknownDevice", {"boot", "0000"}, "Invalid device: 0000"},
           {"UnknownWellFormedDevice", {"shutdown", "ABCDEF01-2345-4678-89AB-CDEF01234567"},
            "Invalid device: ABCDEF01-2345-4678-89AB-CDEF01234567"},
           {"PathAsDevice", {"io", "../../etc", "tap", "1", "2"}, "Invalid device: ../../etc"},
           {"UnknownVerb", {"frobnicate"}, "Unrecognized subcommand: frobnicate"},
           {"MissingDevice", {"boot"}, "missing argument <device>"},
           {"MissingCoordinates", {"io", "$B", "tap", "1"}, "Usage: simctl io <device> tap"},
           {"MalformedCoordinate", {"io", "$B", "tap", "1", "2x"}, "Invalid y"},
           {"UnknownIoOperation", {"io", "$B", "teleport"}, "Unknown io operation"},
           {"UnknownButton", {"io", "$B", "button", "power"}, "Invalid button"},
           {"InputToShutDownDevice", {"io", "$U", "tap", "1", "2"}, "current state: Shutdown"},
           {"BootTwice", {"boot", "$B"}, "current state: Booted"},
           {"BadOrientation", {"ui", "$B", "rotate", "sideways"}, "Invalid orientation"},
           {"LocationOffTheGlobe", {"location", "$B", "set", "91,0"}, "outside the globe"},
           {"BatteryOutOfRange", {"status_bar", "$B", "override", "--batteryLevel", "101"}, "--batteryLevel"},
           {"PrivacyWithoutBundle", {"privacy", "$B", "grant", "photos"}, "bundle identifier is required"},
           {"UnknownPrivacyService", {"privacy", "$B", "grant", "brain", "com.example"}, "Invalid privacy service"},
           {"InstallMissingApp", {"install", "$B", "/nonexistent/App.app"}, "no application bundle"},
           {"TerminateNotRunning", {"terminate", "$B", "com.example.none"}, "found nothing to terminate"},
           {"UnknownDeviceType", {"create", "X", "Toaster"}, "Invalid device type: Toaster"},
       }) {
    SCOPED_TRACE(c.name);
    for (auto& argument : c.arguments) {
      // Only an argument that equals the placeholder as a whole is replaced, not one that merely
      // contains it.
      if (argument == "$U") argument = shutDown;
      if (argument == "$B") argument = booted;
    }
    auto result = simctl(c.arguments);
    EXPECT_NE(result.status, 0);
    EXPECT_THAT(result.stderr, HasSubstr(c.message));
    // A failed command must leave standard output empty, so that a caller reading results from it
    // never takes an error for data.
    EXPECT_THAT(result.stdout, IsEmpty());
  }
}

// Every command line the host builds, in its exact argument form: each
// succeeds on a booted device and reaches the journal unchanged.
TEST_F(Simctl, EveryVerbOfTheHostSucceedsAndIsJournaledExactly) {
  auto udid = create("Phone");
  boot(udid);
  auto app = makeApp("com.example.demo");
  auto payload = folder_ / "tessaran-push-1.apns";
  std::ofstream(payload) << R"({"aps":{"alert":"hi"}})";

  // The order matters, because the commands act on one device and its final record is checked
  // after the loop. The application is installed before it is launched, listed, terminated and
  // uninstalled, and the status bar is cleared before it is overridden. The tap at "-11" shows
  // that a negative coordinate is not mistaken for an option.
  std::vector<std::vector<std::string>> commandLines = {
      {"simctl", "io", udid, "tap", "295", "261"},
      {"simctl", "io", udid, "tap", "-11", "0"},
      {"simctl", "io", udid, "press", "10", "20", "800"},
      {"simctl", "io", udid, "drag", "1", "2", "30", "40", "250"},
      {"simctl", "io", udid, "swipe", "30", "40", "1", "2", "100"},
      {"simctl", "io", udid, "key", "hello world"},
      {"simctl", "io", udid, "key", "4", "0"},
      {"simctl", "io", udid, "button", "home"},
      {"simctl", "io", udid, "button", "lock"},
      {"simctl", "ui", udid, "rotate", "landscapeLeft"},
      {"simctl", "ui", udid, "rotate", "portrait"},
      {"simctl", "io", udid, "shake"},
      {"simctl", "push", udid, "com.example.demo", payload.string()},
      {"simctl", "openurl", udid, "https://example.com/a?b=c"},
      {"simctl", "location", udid, "set", "48.0,2.35"},
      {"simctl", "location", udid, "clear"},
      {"simctl", "status_bar", udid, "clear"},
      {"simctl", "status_bar", udid, "override", "--time", "9:41", "--batteryLevel", "100", "--cellularBars", "4",
       "--wifiBars", "3", "--dataNetwork", "5g"},
      {"simctl", "privacy", udid, "grant", "photos", "com.example.demo"},
      {"simctl", "privacy", udid, "revoke", "location", "com.example.demo"},
      {"simctl", "privacy", udid, "reset", "all"},
      {"simctl", "ui", udid, "appearance", "dark"},
      {"simctl", "ui", udid, "content_size", "extra-large"},
      {"simctl", "install", udid, app.string()},
      {"simctl", "launch", udid, "com.example.demo"},
      {"simctl", "listapps", udid},
      {"simctl", "terminate", udid, "com.example.demo"},
      {"simctl", "uninstall", udid, "com.example.demo"},
  };
  for (const auto& commandLine : commandLines) {
    auto result = run("/usr/bin/xcrun", commandLine);
    EXPECT_EQ(result.status, 0) << commandLine[2 + 1] << ": " << result.stderr;
    // Read again after each command; as they run one at a time, the last entry belongs to the
    // command just finished.
    auto entries = journal();
    ASSERT_FALSE(entries.empty());
    const auto& last = entries.back();
    // The journal leaves out the leading "simctl": {"simctl", "io", udid, "shake"} is recorded as
    // {"io", udid, "shake"}. Comparing lists and not joined text also proves that "hello world"
    // stayed a single argument.
    EXPECT_EQ(last.at("arguments").get<std::vector<std::string>>(),
              std::vector<std::string>(commandLine.begin() + 1, commandLine.end()));
    EXPECT_EQ(last.at("developerDir"), developerDir().string());
  }
  auto record = *set().device(udid);
  EXPECT_EQ(record.settings.appearance, "dark");
  EXPECT_EQ(record.settings.contentSize, "extra-large");
  // Still set because the override came after the clear.
  EXPECT_EQ(record.settings.statusBar.at("time"), "9:41");
  EXPECT_TRUE(record.settings.apps.empty());
  // One photos grant and one location entry were made for the application; "reset all", given
  // without a bundle identifier, must remove both.
  EXPECT_TRUE(record.settings.privacy.empty());
}

TEST_F(Simctl, LaunchPrintsThePidAndListappsTheApps) {
  auto udid = create("Phone");
  boot(udid);
  auto app = makeApp("com.example.demo");
  ASSERT_EQ(simctl({"install", udid, app.string()}).status, 0);
  auto launched = simctl({"launch", udid, "com.example.demo"});
  // The pattern has to match the whole output, so nothing but this one line may be printed.
  EXPECT_THAT(launched.stdout, ::testing::MatchesRegex("com\\.example\\.demo: [0-9]+\n"));
  EXPECT_THAT(simctl({"listapps", udid}).stdout, HasSubstr("CFBundleIdentifier = \"com.example.demo\";"));
}

TEST_F(SimctlList, LargeDeviceListsAreReadWhole) {
  // More than a pipe holds: the runner must drain while simctl writes. Long
  // names make the list long with few devices (each saved record is a file
  // written and synced, and each a device simctl reads).
  for (int index = 0; index < 100; ++index) {
    set().save({.udid = sim::DeviceSet::makeUdid(),
                .name = "Phone " + std::to_string(index) + " " + std::string(600, 'n'),
                .deviceTypeIdentifier = "com.tessaran.SimDeviceType.Test-Phone",
                .runtimeIdentifier = "com.apple.CoreSimulator.SimRuntime.iOS-18-2",
                .screen = {240, 480, 2}});
  }
  auto result = simctl({"list", "devices", "--json"});
  ASSERT_EQ(result.status, 0);
  // A timeout here would mean a deadlock: simctl blocked on a full pipe while the runner waits for
  // it to exit.
  EXPECT_FALSE(result.timedOut);
  // 65536 bytes is the usual capacity of a Linux pipe. The names alone come to about 60,900
  // characters (100 times some 609), and the udids and other fields carry the output past the
  // limit.
  EXPECT_GT(result.stdout.size(), 65536u);
  EXPECT_EQ(json::parse(result.stdout).at("devices").at("com.apple.CoreSimulator.SimRuntime.iOS-18-2").size(), 100u);
}

// A device file that is no regular file, or too large to be a record, is
// skipped with a line on standard error naming it, and the list holds the
// rest; nothing is waited on (a FIFO has no writer).
TEST_F(SimctlList, ListsTheRestWhenADeviceFileCannotBeRead) {
  const auto good = create("Good");
  struct Row {
    const char* device;
    const char* file;
    Spoiled kind;
    const char* why;
  };
  const Row rows[] = {
      {"FIFO record", sim::DeviceFiles::kRecord, Spoiled::fifo, "it is a FIFO, not a regular file"},
      {"Folder record", sim::DeviceFiles::kRecord, Spoiled::folder, "it is a folder, not a file"},
      {"Device record", sim::DeviceFiles::kRecord, Spoiled::device, "it is a device, not a regular file"},
      {"Oversized record", sim::DeviceFiles::kRecord, Spoiled::oversized, "it is larger than 1 MiB"},
      // The device is listed, as shut down: its process cannot be known.
      {"FIFO pid file", sim::DeviceFiles::kPid, Spoiled::fifo, "it is a FIFO, not a regular file"},
  };
  std::vector<std::string> udids;
  // The devices are all created before the first file is spoiled, so no create() has to work on a
  // damaged set.
  for (const auto& row : rows) udids.push_back(create(row.device));
  std::vector<std::pair<std::filesystem::path, const char*>> spoiled;
  std::string pidless;
  for (std::size_t index = 0; index < std::size(rows); ++index) {
    spoiled.emplace_back(spoil(udids[index], rows[index].file, rows[index].kind), rows[index].why);
    // Compares pointers, not text, which works because the row holds the constant itself.
    if (rows[index].file == sim::DeviceFiles::kPid) pidless = udids[index];
  }

  auto result = simctl({"list", "devices", "--json"});
  ASSERT_EQ(result.status, 0) << result.stderr;
  auto list = json::parse(result.stdout);
  std::vector<std::string> names;
  for (const auto& [runtime, devices] : list.at("devices").items()) {
    for (const auto& device : devices) names.push_back(device.at("name").get<std::string>());
  }
  // Of six devices, the four with a spoiled record disappear. The one with a spoiled pid file
  // stays, since its record can still be read.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Good", "FIFO pid file"));
  ASSERT_NE(findDevice(list, good), nullptr);
  ASSERT_NE(findDevice(list, pidless), nullptr);
  EXPECT_EQ(findDevice(list, pidless)->at("state"), "Shutdown");
  for (const auto& [file, why] : spoiled) {
    // Expected for the pid file too, although its device is listed. The trailing newline makes
    // sure the reason ends the line.
    EXPECT_THAT(result.stderr, HasSubstr("simctl: skipped " + file.string() + ": " + why + "\n"));
  }
}

TEST_F(SimctlList, UnavailableDevicesReportTheirError) {
  set().save({.udid = "11111111-2222-4333-8444-555555555555",
              .name = "Old",
              .deviceTypeIdentifier = "com.tessaran.SimDeviceType.Test-Phone",
              .runtimeIdentifier = "com.apple.CoreSimulator.SimRuntime.iOS-12-0",
              .isAvailable = false,
              .availabilityError = "runtime profile not found",
              .screen = {240, 480, 2}});
  // The record was written straight into the set with its availability fields already filled in,
  // so this checks that the tool passes them on.
  auto list = json::parse(simctl({"list", "devices", "--json"}).stdout);
  const auto* device = findDevice(list, "11111111-2222-4333-8444-555555555555");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->at("isAvailable"), false);
  EXPECT_EQ(device->at("availabilityError"), "runtime profile not found");
  // Being listed is not enough to be usable: booting an unavailable device must fail.
  EXPECT_NE(simctl({"boot", "11111111-2222-4333-8444-555555555555"}).status, 0);
}

}  // namespace
}  // namespace tessaran::testing
