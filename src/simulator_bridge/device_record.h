// device_record.h: what the stand-in simulator keeps about one device.
//
// Each device of a device set is a folder named by its UDID holding
// device.json (a DeviceRecord) and, while it runs, the files of its device
// process (DeviceFiles). The stand-in simctl writes the record, the device
// process reads it at boot. Values, and the one reader of a device's files.
//
// Any process of the user may put anything in a device folder, and every walk
// over the set (the host's, simctl's) reads each record: a file that is not a
// regular one (a FIFO, a device, a socket, a folder) or that is too large to
// be a record is never opened for a blocking read, and is skipped with one log
// line naming it (framework_log.h; again only once it was readable between).
//
//   auto record = DeviceRecord::read(folder / DeviceFiles::kRecord);   // nullopt when unreadable
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_fwd.h"
#include "models/input_payloads.h"

namespace tessaran::sim {

// File names inside a device's folder.
struct DeviceFiles {
  static constexpr const char* kRecord = "device.json";
  static constexpr const char* kPid = "device.pid";               // the running device process
  static constexpr const char* kHidSocket = "hid.sock";           // JSON lines, see hid_protocol.h
  static constexpr const char* kFramebuffer = "framebuffer";      // see shared_framebuffer.h
  static constexpr const char* kEvents = "events.jsonl";          // each applied input
  static constexpr const char* kSystemLog = "system.log";         // compact log lines
  static constexpr const char* kProcessLog = "device.log";        // the device process's own output
  static constexpr const char* kWindow = "window.json";           // its X11 window's frame, when shown
  static constexpr const char* kLock = ".lock";
};

struct DeviceScreen {
  std::uint32_t widthPixels = 0;
  std::uint32_t heightPixels = 0;
  double scale = 1;

  bool operator==(const DeviceScreen&) const = default;
  static DeviceScreen decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct DeviceLocation {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const DeviceLocation&) const = default;
  static DeviceLocation decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

// What simctl commands change and an erase resets.
struct DeviceSettings {
  SimulatorOrientation orientation = SimulatorOrientation::portrait;
  std::string appearance = "light";                     // "light" or "dark"
  std::string contentSize = "large";
  std::optional<DeviceLocation> location;
  std::map<std::string, std::string> statusBar;         // override flag → value
  std::map<std::string, std::string> privacy;           // "service" or "service bundleID" → "grant"/"revoke"
  std::map<std::string, std::string> apps;              // bundle identifier → installed path
  std::map<std::string, std::int64_t> runningApps;      // bundle identifier → pid

  bool operator==(const DeviceSettings&) const = default;
  static DeviceSettings decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct DeviceRecord {
  std::string udid;
  std::string name;
  std::string deviceTypeIdentifier;
  std::string runtimeIdentifier;
  // The state last written ("Booted" or "Shutdown"). Readers never trust it
  // alone: a device is booted only while its process runs (DeviceSet::isRunning).
  std::string state = "Shutdown";
  bool isAvailable = true;
  std::optional<std::string> availabilityError;
  DeviceScreen screen;
  DeviceSettings settings;

  bool operator==(const DeviceRecord&) const = default;
  static DeviceRecord decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;

  // nullopt when the file is missing, unreadable (readDeviceFile) or not a record.
  static std::optional<DeviceRecord> read(const std::filesystem::path& file);
  // Replaces the file atomically (temporary file, fsync, rename).
  void write(const std::filesystem::path& file) const;
};

// A device type the stand-in can create, with its screen.
struct DeviceType {
  std::string identifier;
  std::string name;
  DeviceScreen screen;
};
// The device types in the order simctl lists them.
const std::vector<DeviceType>& knownDeviceTypes();
// By identifier or by name; nullptr when unknown.
const DeviceType* findDeviceType(std::string_view identifierOrName);

// The runtimes the stand-in reports as installed; the first is the default.
const std::vector<std::string>& installedRuntimes();

// The most a device's file may hold to be read: a record is a few KiB.
inline constexpr std::size_t kMaxDeviceFileBytes = std::size_t{1} << 20;
// How long a read of one may take (on a hung file system it never ends).
inline constexpr std::chrono::seconds kDeviceFileReadLimit{1};

// A small file of a device's folder, read whole, and given up on after
// kDeviceFileReadLimit (its read is left to a thread of its own; the file
// counts as unreadable until that read has returned): nothing when it is
// missing; nothing, and one log line naming it and saying why, when it is
// anything but a regular file of at most kMaxDeviceFileBytes, or cannot be
// read, or not in time.
std::optional<std::string> readDeviceFile(const std::filesystem::path& file);

// Writes a whole file atomically: a temporary file beside it, fsync, rename.
void writeFileAtomically(const std::filesystem::path& file, std::string_view contents);

}  // namespace tessaran::sim
