#include "platform/files/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/crypto/crypto.h"

namespace tessaran::files {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes a descriptor on every path out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result, so a failed close of a written file is seen.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& name) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write " + name);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void syncFolder(const std::filesystem::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be synced still holds the renamed file; the rename
  // itself has happened, so this is not reported as a failed write.
  if (fd.get() >= 0) ::fsync(fd.get());
}

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryRandomBytes = 6;

std::filesystem::path temporaryPathFor(const std::filesystem::path& folder, const std::string& name) {
  auto suffix = crypto::randomBytes(kTemporaryRandomBytes);
  if (!suffix) throwErrno(EIO, "write " + name + ": no random name for the temporary file");
  return folder / ("." + name + "." + crypto::toHex(*suffix) + std::string(kTemporarySuffix));
}

// ".<name>.<12 lower-case hex digits>.tmp" with a non-empty name: exactly what
// temporaryPathFor makes, nothing that merely looks alike.
bool isTemporaryName(std::string_view name) {
  constexpr std::size_t hexDigits = kTemporaryRandomBytes * 2;
  constexpr std::size_t tail = 1 + hexDigits + kTemporarySuffix.size();  // ".<hex>.tmp"
  if (name.size() < 1 + 1 + tail || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view hex = name.substr(name.size() - kTemporarySuffix.size() - hexDigits, hexDigits);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name[name.size() - tail] == '.';
}

// Taken while the process starts, before any file is written: a temporary file
// older than this belongs to an earlier process, which can no longer finish it.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

// Sweeps each folder once per process, the first time it is opened.
void sweepOnFirstOpen(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> swept;
  std::error_code error;
  auto key = std::filesystem::absolute(folder, error).lexically_normal();
  if (error) return;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(std::move(key)).second) return;
  }
  removeStaleTemporaryFiles(folder, kProcessStart);
}

}  // namespace

std::size_t removeStaleTemporaryFiles(const std::filesystem::path& folder, std::chrono::system_clock::time_point olderThan) {
  int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return 0;
  DIR* listing = ::fdopendir(folderFd);
  if (listing == nullptr) {
    ::close(folderFd);
    return 0;
  }
  const auto cutoff = olderThan.time_since_epoch();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    if (changed >= cutoff) continue;
    if (::unlinkat(folderFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);  // closes folderFd as well
  return removed;
}

void makeDirectories(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return;
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throwErrno(ENOTDIR, "create folder " + folder.filename().string());
    return;
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) makeDirectories(folder.parent_path(), mode);
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) throwErrno(errno, "create folder " + folder.filename().string());
}

void ensurePrivateFolder(const std::filesystem::path& folder) {
  makeDirectories(folder, 0700);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throwErrno(errno, "inspect folder " + folder.filename().string());
  if (!S_ISDIR(info.st_mode)) throwErrno(ENOTDIR, "private folder " + folder.filename().string() + " is not a folder");
  if (info.st_uid != ::geteuid()) throwErrno(EPERM, "private folder " + folder.filename().string() + " belongs to another user");
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throwErrno(errno, "restrict folder " + folder.filename().string());
  }
  sweepOnFirstOpen(folder);
}

std::optional<Bytes> readFile(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  // The state is read at start: the earliest moment a crashed run's leftovers can go.
  sweepOnFirstOpen(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  // Non-blocking: a FIFO in its place is refused below, not waited on for a writer.
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR: a folder on the way is a file, so there is no such file either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throwErrno(errno, "open " + name);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno(errno, "inspect " + name);
  if (S_ISDIR(info.st_mode)) throwErrno(EISDIR, "read " + name);
  if (!S_ISREG(info.st_mode)) throwErrno(EINVAL, "read " + name + ": not a regular file");
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[16384];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "read " + name);
    }
    if (count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  return bytes;
}

void writeFileAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes, mode_t mode) {
  const std::string name = file.filename().string();
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  sweepOnFirstOpen(folder);
  const auto temporary = temporaryPathFor(folder, name);

  // O_EXCL with the final mode: the file never exists with wider rights, and
  // a link planted under the temporary name is refused rather than followed.
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) throwErrno(errno, "create " + name);
  try {
    if (::fchmod(fd.get(), mode) != 0) throwErrno(errno, "set mode of " + name);  // the umask may have narrowed it
    writeAll(fd.get(), bytes.data(), bytes.size(), name);
    if (::fsync(fd.get()) != 0) throwErrno(errno, "sync " + name);
    if (fd.close() != 0) throwErrno(errno, "close " + name);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throwErrno(errno, "replace " + name);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  syncFolder(folder);
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  writeFileAtomically(file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

bool removeFile(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throwErrno(errno, "remove " + file.filename().string());
}

bool pathExists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::filesystem::path unreadableAsideURL(const std::filesystem::path& file, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  auto aside = file;
  aside += std::string(".unreadable-") + stamp;
  struct stat info {};
  for (int count = 2; ::lstat(aside.c_str(), &info) == 0; ++count) {
    aside = file;
    aside += std::string(".unreadable-") + stamp + "-" + std::to_string(count);
  }
  return aside;
}

void moveAside(const std::filesystem::path& file, const std::filesystem::path& aside) {
  if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot keep " + file.filename().string() + " aside");
  }
}

}  // namespace tessaran::files
