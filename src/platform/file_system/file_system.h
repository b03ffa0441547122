// file_system.h: the few file-system services the platform offers that the C++
// library does not: the user's caches folder, a file's creation time, a move
// that never replaces what is already there, owner-only permissions, and a
// folder listing with creation times.
//
// Creation time is the statx birth time where the file system records one,
// else the modification time. Plain functions; errors come back as
// std::error_code (errno values), never as exceptions.
//
//   if (auto error = file_system::moveWithoutReplacing(active, rotated); error == std::errc::file_exists) ...
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tessaran::file_system {

using Clock = std::chrono::system_clock;

// $XDG_CACHE_HOME when it is set to an absolute path, else $HOME/.cache;
// nothing when neither can be found.
std::optional<std::filesystem::path> cachesFolder();

// Birth time when the file system keeps it, else the last modification time.
std::optional<Clock::time_point> creationTime(const std::filesystem::path& path, std::error_code& error);

// Renames `from` to `to` only when nothing exists at `to` (renameat2 with
// RENAME_NOREPLACE; on file systems without it, a hard link then an unlink,
// which can't replace either). A taken destination gives errc::file_exists.
std::error_code moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Read and write for the owner only (0600).
std::error_code restrictToOwner(const std::filesystem::path& path);

struct FolderEntry {
  std::filesystem::path path;
  std::string name;
  std::optional<Clock::time_point> creationTime;  // nothing when it could not be read
};

// The entries of `folder` (not recursive), in the order the system lists
// them, without hidden entries (names starting with ".").
std::vector<FolderEntry> listFolder(const std::filesystem::path& folder, std::error_code& error);

}  // namespace tessaran::file_system
