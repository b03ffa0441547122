// host_login_item.h: open at login, as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/io.tessaran.TessaranHost.desktop) that starts
// the running executable. Present: enabled; absent: disabled.
//
// The entry's Exec line quotes and escapes the path as desktop entries
// require (blanks, quotes, "$", "%", backslashes); a path with a control
// character is refused with HostLaunchAgentError, nothing written.
#pragma once

#include <filesystem>
#include <string>

#include "system_clients/system_clients.h"

namespace tessaran {

inline constexpr std::string_view kLoginItemFileName = "io.tessaran.TessaranHost.desktop";

// The entry's text for that executable.
std::string loginItemEntryText(const std::string& executablePath);
// The Exec value for one program path (no arguments).
std::string desktopExecValue(const std::string& executablePath);

// Over the entry at `entryPath` for `executablePath`.
LoginItemClient fileLoginItemClient(std::filesystem::path entryPath, std::string executablePath);
// The user's autostart folder and the running executable.
LoginItemClient liveLoginItemClient();
// Where liveLoginItemClient keeps its entry.
std::filesystem::path liveLoginItemEntryPath();

}  // namespace tessaran
