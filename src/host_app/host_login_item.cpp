/*
 * Builds the text of a desktop autostart entry from a program and its arguments, and wraps the
 * entry's file as a login-item switch. Each word is quoted first, then the joined line is escaped
 * as a whole, and only then is it placed in the entry. The client keeps no enabled flag: whether
 * the file exists is the answer, so a change made outside this program shows at the next status
 * call.
 */
#include "host_app/host_login_item.h"

#include <system_error>

#include "base/unicode/unicode.h"
#include "host_app/truncated_message.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

// A word holding one of these is put in double quotes; "%" is absent because the second pass in
// desktopExecValue handles it.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// One word of the Exec value, before the value's own escapes.
std::string quotedWord(const std::string& word) {
  std::string argument;
  // An empty argument must be written as "", or it would vanish between two blanks.
  bool quote = word.empty();
  for (char c : word) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass for
    // control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      throw HostLaunchAgentError(HostLaunchAgentError::Case::unrepresentablePath, 0,
                                 "the login item cannot carry " + truncatedMessage(word));
    }
    if (kReserved.find(c) != std::string_view::npos) quote = true;
    // Inside double quotes these four keep their meaning only behind a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument += '\\';
    argument += c;
  }
  // A desktop entry is UTF-8 throughout.
  if (!unicode::isValidUtf8(word)) {
    throw HostLaunchAgentError(HostLaunchAgentError::Case::unrepresentablePath, 0,
                               "the login item cannot carry " + truncatedMessage(word) + " (not UTF-8)");
  }
  return quote ? "\"" + argument + "\"" : argument;
}

}  // namespace

std::string desktopExecValue(const LoginItemCommand& command) {
  std::string line = quotedWord(command.program);
  for (const auto& argument : command.arguments) line += " " + quotedWord(argument);
  // Then the value's own escapes: a backslash is doubled, "%" starts a field code.
  std::string value;
  // The word a$b arrives here as "a\$b" and leaves as "a\\$b"; 50% leaves as 50%%. One backslash
  // in a word ends up as four.
  for (char c : line) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

std::string desktopExecValue(const std::string& executablePath) { return desktopExecValue(LoginItemCommand{executablePath, {}}); }

std::string loginItemEntryText(const LoginItemCommand& command) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessaran Host\n"
         "Comment=Serves this computer's simulators to your devices\n"
         "Exec=" + desktopExecValue(command) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string loginItemEntryText(const std::string& executablePath) { return loginItemEntryText(LoginItemCommand{executablePath, {}}); }

LoginItemClient fileLoginItemClient(std::filesystem::path entryPath, std::function<LoginItemCommand()> command) {
  // The lambdas hold copies of the path, so the client stays usable after this function returns.
  auto status = [entryPath] {
    std::error_code error;
    // With an error code, a path that cannot be examined reads as disabled instead of throwing.
    return std::filesystem::exists(entryPath, error) ? LoginItemStatus::enabled : LoginItemStatus::disabled;
  };
  return {
      .status = status,
      .setEnabled =
          [entryPath, command, status](bool enabled) {
            if (enabled) {
              // The text comes first, so a word that is refused throws before any folder is
              // created.
              const std::string text = loginItemEntryText(command());
              std::filesystem::create_directories(entryPath.parent_path());
              files::writeFileAtomically(entryPath, std::string_view(text), 0644);
            } else {
              std::error_code error;
              // Removing an absent file sets no error, so disabling twice succeeds.
              std::filesystem::remove(entryPath, error);
              if (error) throw std::system_error(error, "cannot remove the login item");
            }
            // Reads the file's presence again rather than echoing the request.
            return status();
          },
  };
}

LoginItemClient fileLoginItemClient(std::filesystem::path entryPath, std::string executablePath) {
  return fileLoginItemClient(std::move(entryPath), [executablePath] { return LoginItemCommand{executablePath, {}}; });
}

LoginItemClient liveLoginItemClient(HostLaunchAgentManager launchAgent) {
  // The unit's command, resolved the same way: a program in a temporary
  // folder is started from its copy, which outlives that folder.
  return fileLoginItemClient(liveLoginItemEntryPath(), [launchAgent] {
    const HostLaunchAgentSpec spec = launchAgent.resolvedSpec();
    return LoginItemCommand{spec.executablePath, spec.arguments};
  });
}

std::filesystem::path liveLoginItemEntryPath() { return userConfigFolder() / "autostart" / std::string(kLoginItemFileName); }

}  // namespace tessaran
