/*
 * Locates devices as folders under one root, reads and writes their records, and decides from
 * /proc whether a device's process runs. Nothing is cached: each query goes back to the disk, so
 * what another process wrote shows at the next call. Methods that take a UDID from the caller
 * check its form before it becomes part of a path, as folder() and file() join whatever they are
 * given. No method here takes a FileLock, so a caller that reads a record, changes it and saves it
 * must hold the lock across all three steps.
 */
#include "simulator_bridge/device_set.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/crypto/crypto.h"

namespace tessaran::sim {
namespace {

// For the kernel's files under /proc only.
std::string readWholeFile(const std::filesystem::path& file) {
  // A file that cannot be opened, such as that of a process that has ended, gives an empty string.
  // Reading goes on to the end of the stream because /proc files report a size of 0.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

DeviceSet DeviceSet::fromEnvironment() {
  // A variable set to an empty string counts as unset.
  if (const char* set = std::getenv(std::string(kEnvironmentVariable).c_str()); set != nullptr && *set != '\0') {
    return DeviceSet(set);
  }
  std::filesystem::path data;
  // A relative XDG_DATA_HOME is ignored in favour of HOME, so the set does not depend on the
  // working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    data = std::filesystem::path(home != nullptr ? home : "/") / ".local/share";
  }
  return DeviceSet(data / "tessaran-sim/Devices");
}

bool DeviceSet::isWellFormedUdid(std::string_view udid) {
  if (udid.size() != 36) return false;
  for (std::size_t index = 0; index < udid.size(); ++index) {
    bool hyphen = index == 8 || index == 13 || index == 18 || index == 23;
    char c = udid[index];
    // Rejects both a hyphen out of place and another character where a hyphen belongs. Lower-case
    // digits pass.
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string DeviceSet::makeUdid() {
  auto bytes = crypto::randomBytes(16);
  if (!bytes) throw std::runtime_error("no random bytes for a new UDID");
  (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0F) | 0x40);  // version 4
  (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Sixteen bytes give 32 digits, cut at 8, 12, 16 and 20. A byte 6 of 0xAB has become 0x4B, so
  // the third group starts with 4.
  std::string hex = crypto::toHex(*bytes);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::vector<DeviceRecord> DeviceSet::devices() const {
  std::vector<DeviceRecord> records;
  std::error_code error;
  // With the error code, a root that is missing or cannot be opened gives an empty list instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(root_, error)) {
    auto name = entry.path().filename().string();
    if (!isWellFormedUdid(name)) continue;
    // The record must name its own folder, otherwise a folder copied under a second UDID would
    // list the same device twice.
    if (auto record = DeviceRecord::read(entry.path() / DeviceFiles::kRecord); record && record->udid == name) {
      records.push_back(std::move(*record));
    }
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.udid) < std::tie(b.name, b.udid);
  });
  return records;
}

std::optional<DeviceRecord> DeviceSet::device(std::string_view udid) const {
  if (!isWellFormedUdid(udid)) return std::nullopt;
  auto record = DeviceRecord::read(file(udid, DeviceFiles::kRecord));
  if (record && record->udid != udid) return std::nullopt;
  return record;
}

void DeviceSet::save(const DeviceRecord& record) const {
  if (!isWellFormedUdid(record.udid)) throw std::invalid_argument("malformed UDID");
  std::filesystem::create_directories(root_);
  auto path = folder(record.udid);
  // mkdir sets the mode as the folder is created, leaving no moment with wider access. A folder
  // that already exists keeps its mode.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  record.write(path / DeviceFiles::kRecord);
}

// Neither a missing folder nor a failed removal throws. A running device process is not stopped
// here.
void DeviceSet::remove(std::string_view udid) const {
  if (!isWellFormedUdid(udid)) return;
  std::error_code error;
  std::filesystem::remove_all(folder(udid), error);
}

std::optional<pid_t> DeviceSet::runningProcess(std::string_view udid) const {
  if (!isWellFormedUdid(udid)) return std::nullopt;
  std::string text = readDeviceFile(file(udid, DeviceFiles::kPid)).value_or("");
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  // A missing or empty file leaves end at the start of the text. Zero and negative numbers are
  // refused because they name no single process.
  if (end == text.c_str() || pid <= 0) return std::nullopt;
  if (!isDeviceProcess(static_cast<pid_t>(pid), udid)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool isDeviceProcess(pid_t pid, std::string_view udid) {
  std::filesystem::path proc = "/proc/" + std::to_string(pid);
  // Field 3 of stat is the state; a zombie has ended already.
  std::string stat = readWholeFile(proc / "stat");
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // searched for: in "47 (a) b) S 1" the state is two characters after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X') {
    return false;
  }
  std::string commandLine = readWholeFile(proc / "cmdline");
  std::vector<std::string_view> arguments;
  // Arguments end in a NUL byte: "a\0b\0" gives views at 0 and 2, then start reaches 4 and the
  // loop ends. The views point into commandLine.
  for (std::size_t start = 0; start < commandLine.size();) {
    auto end = commandLine.find('\0', start);
    if (end == std::string::npos) end = commandLine.size();
    arguments.emplace_back(commandLine.data() + start, end - start);
    start = end + 1;
  }
  if (arguments.empty()) return false;
  auto program = std::filesystem::path(std::string(arguments.front())).filename().string();
  if (program != DeviceSet::kDeviceProcessName) return false;
  // Compares the last path component, so an argument may be the bare UDID or a path ending in it.
  // Case matters.
  return std::any_of(arguments.begin() + 1, arguments.end(), [&](std::string_view argument) {
    return std::filesystem::path(std::string(argument)).filename() == std::string(udid);
  });
}

FileLock::FileLock(const std::filesystem::path& file) {
  // The lock belongs to the open file, which child processes inherit. Without O_CLOEXEC a program
  // started meanwhile could keep it held after this object is gone.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot lock " + file.string());
  // Waits without limit, and again after a signal. A second FileLock on the same file in one
  // thread would wait for itself.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot lock " + file.string());
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessaran::sim
