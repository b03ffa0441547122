#include "simulator_bridge/device_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace tessaran::sim {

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

std::optional<DeviceRecord> DeviceRecord::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    return json::decodeText<DeviceRecord>(text.str());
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
