#include "simulator_bridge/device_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "simulator_bridge/framework_log.h"

namespace tessaran::sim {
namespace {

std::string notReadableText(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a folder, not a file";
  if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
  return "it is not a regular file";
}

std::string errorText(int error) { return std::generic_category().message(error); }

struct FileRead {
  std::optional<std::string> contents;
  std::optional<std::string> refusal;  // it is there but was not read
};

FileRead readRegularFile(const std::filesystem::path& file) {
  // Looked at before it is opened: opening a device may act on it, and a
  // FIFO opened for a blocking read waits for a writer that may never come.
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {std::nullopt, errorText(errno)};
  }
  if (!S_ISREG(status.st_mode)) return {std::nullopt, notReadableText(status.st_mode)};
  const std::string tooLarge = "it is larger than " + std::to_string(kMaxDeviceFileBytes >> 20) + " MiB";
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxDeviceFileBytes) return {std::nullopt, tooLarge};
  // Non-blocking, and looked at again once open: it may have been replaced in between.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return {std::nullopt, errorText(errno)};
  }
  FileRead result;
  if (::fstat(fd, &status) != 0) {
    result.refusal = errorText(errno);
  } else if (!S_ISREG(status.st_mode)) {
    result.refusal = notReadableText(status.st_mode);
  } else {
    // To its end, but never past the limit: it may have grown since.
    std::string contents;
    char chunk[16384];
    while (contents.size() <= kMaxDeviceFileBytes) {
      const ssize_t count = ::read(fd, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        result.refusal = errorText(errno);
        break;
      }
      if (count == 0) break;
      contents.append(chunk, static_cast<std::size_t>(count));
    }
    if (!result.refusal && contents.size() > kMaxDeviceFileBytes) result.refusal = tooLarge;
    if (!result.refusal) result.contents = std::move(contents);
  }
  ::close(fd);
  return result;
}

// Every read of a device file in the process: the ones that did not return
// in time, and what was said of each file. Never destroyed: a read left to
// itself may return while the process exits.
struct DeviceFileReads {
  std::mutex mutex;
  std::set<std::string> stalled;              // mutex only
  std::map<std::string, std::string> reported;  // mutex only: file → why it was skipped
};

DeviceFileReads& deviceFileReads() {
  static auto* reads = new DeviceFileReads;
  return *reads;
}

// One read on a thread of its own, which the reader leaves when it takes too long.
struct PendingRead {
  std::condition_variable finished;
  bool done = false;       // deviceFileReads().mutex only
  bool abandoned = false;  // likewise
  FileRead result;         // likewise
};

const std::string& tooSlowText() {
  static const std::string text =
      "it could not be read within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kDeviceFileReadLimit).count()) + " s";
  return text;
}

// A file on a hung file system blocks its open() or read() in the kernel,
// where nothing can interrupt it: the read runs on a thread of its own, and
// the file counts as unreadable once kDeviceFileReadLimit has passed, and
// for as long as that read has not returned.
FileRead readWithinLimit(const std::filesystem::path& file) {
  auto& reads = deviceFileReads();
  const std::string key = file.string();
  auto pending = std::make_shared<PendingRead>();
  std::unique_lock lock(reads.mutex);
  if (reads.stalled.contains(key)) return {std::nullopt, tooSlowText()};
  try {
    std::thread([pending, file, key] {
      FileRead result = readRegularFile(file);
      auto& reads = deviceFileReads();
      std::lock_guard lock(reads.mutex);
      pending->result = std::move(result);
      pending->done = true;
      if (pending->abandoned) reads.stalled.erase(key);
      pending->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: read here, as before there was a limit.
    lock.unlock();
    return readRegularFile(file);
  }
  if (!pending->finished.wait_for(lock, kDeviceFileReadLimit, [&] { return pending->done; })) {
    pending->abandoned = true;
    reads.stalled.insert(key);
    return {std::nullopt, tooSlowText()};
  }
  return std::move(pending->result);
}

// What a file could not be read for, said once per file and cause: every
// walk over the set reads it again, and the host walks every few seconds.
void reportUnreadable(const std::filesystem::path& file, const std::optional<std::string>& why) {
  auto& reads = deviceFileReads();
  {
    std::lock_guard lock(reads.mutex);
    if (!why) {
      reads.reported.erase(file.string());
      return;
    }
    auto& said = reads.reported[file.string()];
    if (said == *why) return;
    said = *why;
  }
  frameworkLog(FrameworkLogLevel::error, "skipped " + file.string() + ": " + *why);
}

}  // namespace

DeviceScreen DeviceScreen::decode(const json::JsonReader& r) {
  return {r.get<std::uint32_t>("widthPixels"), r.get<std::uint32_t>("heightPixels"), r.get<double>("scale")};
}
void DeviceScreen::encode(json::JsonWriter& w) const {
  w.set("widthPixels", widthPixels);
  w.set("heightPixels", heightPixels);
  w.set("scale", scale);
}

DeviceLocation DeviceLocation::decode(const json::JsonReader& r) {
  return {r.get<double>("latitude"), r.get<double>("longitude")};
}
void DeviceLocation::encode(json::JsonWriter& w) const {
  w.set("latitude", latitude);
  w.set("longitude", longitude);
}

DeviceSettings DeviceSettings::decode(const json::JsonReader& r) {
  DeviceSettings s;
  s.orientation = r.optional<SimulatorOrientation>("orientation").value_or(s.orientation);
  s.appearance = r.optional<std::string>("appearance").value_or(s.appearance);
  s.contentSize = r.optional<std::string>("contentSize").value_or(s.contentSize);
  s.location = r.optional<DeviceLocation>("location");
  s.statusBar = r.optional<std::map<std::string, std::string>>("statusBar").value_or(s.statusBar);
  s.privacy = r.optional<std::map<std::string, std::string>>("privacy").value_or(s.privacy);
  s.apps = r.optional<std::map<std::string, std::string>>("apps").value_or(s.apps);
  s.runningApps = r.optional<std::map<std::string, std::int64_t>>("runningApps").value_or(s.runningApps);
  return s;
}
void DeviceSettings::encode(json::JsonWriter& w) const {
  w.set("orientation", orientation);
  w.set("appearance", appearance);
  w.set("contentSize", contentSize);
  w.set("location", location);
  w.set("statusBar", statusBar);
  w.set("privacy", privacy);
  w.set("apps", apps);
  w.set("runningApps", runningApps);
}

DeviceRecord DeviceRecord::decode(const json::JsonReader& r) {
  DeviceRecord d;
  d.udid = r.get<std::string>("udid");
  d.name = r.get<std::string>("name");
  d.deviceTypeIdentifier = r.get<std::string>("deviceTypeIdentifier");
  d.runtimeIdentifier = r.get<std::string>("runtimeIdentifier");
  d.state = r.get<std::string>("state");
  d.isAvailable = r.get<bool>("isAvailable");
  d.availabilityError = r.optional<std::string>("availabilityError");
  d.screen = r.get<DeviceScreen>("screen");
  d.settings = r.optional<DeviceSettings>("settings").value_or(DeviceSettings{});
  return d;
}
void DeviceRecord::encode(json::JsonWriter& w) const {
  w.set("udid", udid);
  w.set("name", name);
  w.set("deviceTypeIdentifier", deviceTypeIdentifier);
  w.set("runtimeIdentifier", runtimeIdentifier);
  w.set("state", state);
  w.set("isAvailable", isAvailable);
  w.set("availabilityError", availabilityError);
  w.set("screen", screen);
  w.set("settings", settings);
}

std::optional<std::string> readDeviceFile(const std::filesystem::path& file) {
  FileRead read = readWithinLimit(file);
  reportUnreadable(file, read.refusal);
  return std::move(read.contents);
}

std::optional<DeviceRecord> DeviceRecord::read(const std::filesystem::path& file) {
  auto text = readDeviceFile(file);
  if (!text) return std::nullopt;
  try {
    return json::decodeText<DeviceRecord>(*text);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

void DeviceRecord::write(const std::filesystem::path& file) const {
  writeFileAtomically(file, json::serialize(json::encode(*this), {.indent = 2}) + "\n");
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view contents) {
  auto temporary = file;
  temporary += ".tmp." + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
    }
    written += static_cast<std::size_t>(count);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "cannot replace " + file.string());
  }
}

const std::vector<DeviceType>& knownDeviceTypes() {
  static const std::vector<DeviceType> types = {
      {"com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro", "iPhone 16 Pro", {1179, 2556, 3}},
      {"com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro-Max", "iPhone 16 Pro Max", {1320, 2868, 3}},
      {"com.apple.CoreSimulator.SimDeviceType.iPhone-16", "iPhone 16", {1179, 2556, 3}},
      {"com.apple.CoreSimulator.SimDeviceType.iPhone-SE-3rd-generation", "iPhone SE (3rd generation)", {750, 1334, 2}},
      {"com.apple.CoreSimulator.SimDeviceType.iPad-Pro-11-inch-M4-8GB", "iPad Pro 11-inch (M4)", {1668, 2420, 2}},
      // Small and quick to draw, for tests and fixtures.
      {"com.tessaran.SimDeviceType.Test-Phone", "Tessaran Test Phone", {240, 480, 2}},
  };
  return types;
}

const DeviceType* findDeviceType(std::string_view identifierOrName) {
  for (const auto& type : knownDeviceTypes()) {
    if (type.identifier == identifierOrName || type.name == identifierOrName) return &type;
  }
  return nullptr;
}

const std::vector<std::string>& installedRuntimes() {
  static const std::vector<std::string> runtimes = {
      "com.apple.CoreSimulator.SimRuntime.iOS-18-2",
      "com.apple.CoreSimulator.SimRuntime.iOS-17-5",
  };
  return runtimes;
}

}  // namespace tessaran::sim
