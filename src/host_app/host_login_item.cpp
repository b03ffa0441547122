#include "host_app/host_login_item.h"

#include <system_error>

#include "host_app/host_launch_agent.h"
#include "host_app/truncated_message.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::string desktopExecValue(const std::string& executablePath) {
  std::string argument;
  bool quote = false;
  for (char c : executablePath) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      throw HostLaunchAgentError(HostLaunchAgentError::Case::unrepresentablePath, 0,
                                 "the login item cannot start a program at " + truncatedMessage(executablePath));
    }
    if (kReserved.find(c) != std::string_view::npos) quote = true;
    // Inside double quotes these four keep their meaning only behind a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    argument += c;
  }
  if (quote) argument = "\"" + argument + "\"";
  // Then the value's own escapes: a backslash is doubled, "%" starts a field code.
  std::string value;
  for (char c : argument) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

std::string loginItemEntryText(const std::string& executablePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessaran Host\n"
         "Comment=Serves this computer's simulators to your devices\n"
         "Exec=" + desktopExecValue(executablePath) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LoginItemClient fileLoginItemClient(std::filesystem::path entryPath, std::string executablePath) {
  auto status = [entryPath] {
    std::error_code error;
    return std::filesystem::exists(entryPath, error) ? LoginItemStatus::enabled : LoginItemStatus::disabled;
  };
  return {
      .status = status,
      .setEnabled =
          [entryPath, executablePath, status](bool enabled) {
            if (enabled) {
              const std::string text = loginItemEntryText(executablePath);
              std::filesystem::create_directories(entryPath.parent_path());
              files::writeFileAtomically(entryPath, std::string_view(text), 0644);
            } else {
              std::error_code error;
              std::filesystem::remove(entryPath, error);
              if (error) throw std::system_error(error, "cannot remove the login item");
            }
            return status();
          },
  };
}

LoginItemClient liveLoginItemClient() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return fileLoginItemClient(liveLoginItemEntryPath(), executable.string());
}

std::filesystem::path liveLoginItemEntryPath() { return userConfigFolder() / "autostart" / std::string(kLoginItemFileName); }

}  // namespace tessaran
