// host_login_item.h: open at login, as an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/io.tessaran.TessaranHost.desktop). Present:
// enabled; absent: disabled.
//
// The live entry starts what the keep-alive unit starts (host_launch_agent.h):
// the running program, or its copy in the data folder when it lies in a
// temporary folder, with the --data-dir and --secrets-dir it was started
// with, so that a host comes back at login with the same data.
//
// The entry's Exec line quotes and escapes each word as desktop entries
// require (blanks, quotes, "$", "%", backslashes); a word with a control
// character, or not UTF-8, is refused with HostLaunchAgentError, nothing written.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_app/host_launch_agent.h"
#include "system_clients/system_clients.h"

namespace tessaran {

inline constexpr std::string_view kLoginItemFileName = "io.tessaran.TessaranHost.desktop";

// What the entry starts.
struct LoginItemCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// The entry's text for that command, or for a program without arguments.
std::string loginItemEntryText(const LoginItemCommand& command);
std::string loginItemEntryText(const std::string& executablePath);
// The Exec value: each word quoted and escaped.
std::string desktopExecValue(const LoginItemCommand& command);
std::string desktopExecValue(const std::string& executablePath);

// Over the entry at `entryPath`, starting what `command` gives when it is
// written (asked only when enabling).
LoginItemClient fileLoginItemClient(std::filesystem::path entryPath, std::function<LoginItemCommand()> command);
LoginItemClient fileLoginItemClient(std::filesystem::path entryPath, std::string executablePath);
// The user's autostart folder, starting what `launchAgent`'s unit starts.
LoginItemClient liveLoginItemClient(HostLaunchAgentManager launchAgent);
// Where liveLoginItemClient keeps its entry.
std::filesystem::path liveLoginItemEntryPath();

}  // namespace tessaran
