/*
 * Wraps Linux file calls so that failures come back as error codes. The listing builds on the
 * creation-time lookup, and the move tries one atomic rename before falling back to two steps.
 */
#include "platform/file_system/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tessaran::file_system {
namespace {

// Call this straight after the failed call, before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

Clock::time_point toTimePoint(const struct statx_timestamp& stamp) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                        std::chrono::nanoseconds(stamp.tv_nsec)));
}

// Unset, empty and relative values all count as missing, which lets cachesFolder try its next
// choice.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> cachesFolder() {
  if (auto folder = absoluteFromEnvironment("XDG_CACHE_HOME")) return folder;
  if (auto home = absoluteFromEnvironment("HOME")) return *home / ".cache";
  return std::nullopt;
}

std::optional<Clock::time_point> creationTime(const std::filesystem::path& path, std::error_code& error) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) {
    error = lastError();
    return std::nullopt;
  }
  error.clear();
  // statx can succeed without supplying every requested field; the mask tells which ones are
  // filled in.
  if (info.stx_mask & STATX_BTIME) return toTimePoint(info.stx_btime);
  if (info.stx_mask & STATX_MTIME) return toTimePoint(info.stx_mtime);
  return std::nullopt;
}

std::error_code moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int failure = errno;
  // These three codes can mean the flag is unsupported. Others, such as EEXIST for a taken name,
  // are final and returned.
  if (failure != EINVAL && failure != ENOSYS && failure != ENOTSUP) return {failure, std::generic_category()};
  // No RENAME_NOREPLACE here: link() refuses an existing name just the same.
  if (link(from.c_str(), to.c_str()) != 0) return lastError();
  // Until this succeeds, both names refer to the same file, so its contents stay reachable
  // throughout.
  if (unlink(from.c_str()) != 0) return lastError();
  return {};
}

std::error_code restrictToOwner(const std::filesystem::path& path) {
  if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) return lastError();
  return {};
}

std::vector<FolderEntry> listFolder(const std::filesystem::path& folder, std::error_code& error) {
  std::vector<FolderEntry> entries;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // A separate error keeps one unreadable entry from ending the loop; it is listed without a
    // time.
    std::error_code timeError;
    auto created = creationTime(it->path(), timeError);
    entries.push_back({it->path(), std::move(name), created});
  }
  // A listing that fails midway returns nothing, not a partial result; check the error to tell
  // this from an empty folder.
  if (error) entries.clear();
  return entries;
}

}  // namespace tessaran::file_system
