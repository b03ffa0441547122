#include "platform/files/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/crypto/crypto.h"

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

}  // namespace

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
}

std::optional<Bytes> readFile(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // ENOTDIR: a folder on the way is a file, so there is no such file either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throwErrno(errno, "open " + name);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwErrno(errno, "inspect " + name);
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
  auto suffix = crypto::randomBytes(6);
  if (!suffix) throwErrno(EIO, "write " + name + ": no random name for the temporary file");
  const auto temporary = folder / ("." + name + "." + crypto::toHex(*suffix) + ".tmp");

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

}  // namespace tessaran::files
