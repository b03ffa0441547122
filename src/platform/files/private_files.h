// private_files.h: the file operations behind every file that holds state or
// secrets: folders made 0700, files created 0600 before a byte is written,
// reads and writes that never follow a symbolic link in the last path
// component, and atomic replacement (temporary file, fsync, rename, fsync of
// the folder), so a reader sees the old file or the new one, never a torn one.
//
// Synchronous and stateless: call from any thread. Failures throw
// std::system_error carrying errno; a missing file is not a failure for
// readFile (nullopt) or removeFile (false).
//
//   files::writeFileAtomically(folder / "host-identity.json", text);   // 0600
//   auto bytes = files::readFile(folder / "host-identity.json");        // nullopt when missing
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessaran::files {

using Bytes = std::vector<std::uint8_t>;

// Creates the folder and every missing parent with `mode`; folders that exist
// already are left as they are.
void makeDirectories(const std::filesystem::path& folder, mode_t mode = 0700);

// Creates the folder (and parents) when missing, then checks that it is a real
// folder (not a link) owned by the current user, and narrows its mode to 0700.
// Throws std::system_error (EPERM for another owner, ENOTDIR for a link or file).
void ensurePrivateFolder(const std::filesystem::path& folder);

// The whole file, opened with O_NOFOLLOW; nullopt when it does not exist
// (also when a folder on its path is a file).
// A link in the last component fails with ELOOP, a folder in the file's place
// with EISDIR, and anything else but a regular file (a FIFO, a device, never
// waited on) with EINVAL.
std::optional<Bytes> readFile(const std::filesystem::path& file);

// Replaces `file` atomically with `bytes`; the new file has exactly `mode`.
// The folder must exist. On failure the old file is untouched and the
// temporary file is gone. The temporary file is ".<name>.<12 hex>.tmp" beside
// it; a process killed mid-write leaves that behind, so the first time a
// process opens a folder (here, in readFile or in ensurePrivateFolder) it
// removes those of them older than the process start.
void writeFileAtomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes, mode_t mode = 0600);
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);

// Removes from `folder` the temporary files writeFileAtomically leaves when
// a process dies mid-write: regular files (never links or folders) of the
// current user, named exactly as it names them, last changed before
// `olderThan`. Touches nothing else, reports no failure (a file it cannot
// inspect or remove stays), and returns how many it removed.
std::size_t removeStaleTemporaryFiles(const std::filesystem::path& folder, std::chrono::system_clock::time_point olderThan);

// Removes the file (or a link itself, never its target). False when it did
// not exist.
bool removeFile(const std::filesystem::path& file);

// True when something (a file, folder or link) exists at the path.
bool pathExists(const std::filesystem::path& path);

// Where a file that cannot be read is kept, beside it, when something must
// take its place: "<name>.unreadable-<UTC time>"
// (identity.p12.unreadable-20261213T093000Z), with "-2", "-3"... after it when
// that name is taken already. Only looks.
std::filesystem::path unreadableAsideURL(const std::filesystem::path& file, std::chrono::system_clock::time_point now);
// Renames `file` to `aside`, never over something already there. Throws
// std::system_error (ENOENT when `file` is gone, EEXIST when `aside` is taken).
void moveAside(const std::filesystem::path& file, const std::filesystem::path& aside);

}  // namespace tessaran::files
