// host_data_folder.h: where the host keeps its files.
//
// The base folder is $XDG_DATA_HOME/Tessaran (default ~/.local/share/Tessaran).
// With no home folder at all it is a per-user folder under the temporary
// folder, never the shared temporary folder itself; whoever creates it uses
// files::ensurePrivateFolder, which refuses a folder owned by someone else.
// Building the path touches nothing on disk.
#pragma once

#include <filesystem>

namespace tessaran {

std::filesystem::path hostBaseDirectory();

// The user's own folder for short-lived files: $XDG_RUNTIME_DIR/tessaran, else
// a per-user folder under the temporary folder; created 0700 and checked to
// be the user's (files::ensurePrivateFolder). Throws std::system_error.
std::filesystem::path privateTemporaryFolder();

}  // namespace tessaran
