/*
 * Picks the folders for the host's files from the environment, the password database or the
 * temporary folder. An environment value counts only when it begins with a slash, so an unset,
 * empty or relative one falls through to the next source.
 */
#include "host_core/host_data_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files/private_files.h"

namespace tessaran {

std::filesystem::path hostBaseDirectory() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    return std::filesystem::path(data) / "Tessaran";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "Tessaran";
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir == '/') {
    return std::filesystem::path(entry->pw_dir) / ".local" / "share" / "Tessaran";
  }
  return std::filesystem::temp_directory_path() / ("tessaran-" + std::to_string(::getuid())) / "Tessaran";
}

std::filesystem::path privateTemporaryFolder() {
  std::filesystem::path folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    folder = std::filesystem::path(runtime) / "tessaran";
  } else {
    folder = std::filesystem::temp_directory_path() / ("tessaran-" + std::to_string(::getuid())) / "tmp";
  }
  // The path is returned only after this check; a refused folder leaves by exception, so no caller
  // gets its path.
  files::ensurePrivateFolder(folder);
  return folder;
}

}  // namespace tessaran
