#include "host_app/host_launch_agent.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "base/unicode/unicode.h"
#include "host_app/gst_peer_module.h"
#include "host_app/host_app_options.h"
#include "host_app/truncated_message.h"
#include "host_core/process_runner.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

std::string executablePath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// This process's arguments after the program's name, as the kernel keeps them.
std::vector<std::string> ownArguments() {
  std::vector<std::string> arguments;
  std::optional<files::Bytes> bytes;
  try {
    bytes = files::readFile("/proc/self/cmdline");
  } catch (const std::system_error&) {
    return arguments;
  }
  if (!bytes) return arguments;
  std::string current;
  bool program = true;
  for (std::uint8_t byte : *bytes) {
    if (byte != 0) {
      current += static_cast<char>(byte);
      continue;
    }
    if (!program) arguments.push_back(current);
    program = false;
    current.clear();
  }
  return arguments;
}

[[noreturn]] void refusePath(std::string_view path, std::string_view why) {
  throw HostLaunchAgentError(HostLaunchAgentError::Case::unrepresentablePath, 0,
                             "the keep-alive unit cannot start a program at " + truncatedMessage(path) + " (" +
                                 std::string(why) + ")");
}

// systemd takes the program of ExecStart= only as an absolute path of UTF-8
// without quotes, backslashes or control characters, whatever the quoting
// and escaping around it ("Executable name contains special characters"),
// and no path with a ".." in it; WorkingDirectory= is taken as written, with
// the blanks at either end of the line dropped.
void checkRepresentable(std::string_view path) {
  if (path.empty() || path.front() != '/') refusePath(path, "not an absolute path");
  if (!unicode::isValidUtf8(path)) refusePath(path, "not UTF-8");
  const bool special = std::any_of(path.begin(), path.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '"' || c == '\'' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
  if (special) refusePath(path, "systemd refuses quotes, backslashes and control characters in a program's path");
  const std::filesystem::path value(path);
  for (const auto& part : value.relative_path()) {
    if (part == "..") refusePath(path, "a \"..\" in it");
  }
  const std::string folder = value.parent_path().string();
  if (!folder.empty() && folder.back() == ' ') {
    refusePath(path, "its folder ends in a blank");
  }
}

// "%" starts a unit specifier: doubled to stay literal. Nothing else needs
// escaping once checkRepresentable() passed: "$" is expanded only in the
// arguments, never in the program's path or the working directory.
std::string escapeSpecifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += c;
    out += c;
  }
  return out;
}

// One argument of ExecStart=, quoted: inside double quotes systemd reads C
// escapes ("\\", "\""), expands "$NAME" and "${NAME}" ("$$" is a "$") and
// resolves specifiers ("%%" is a "%"). A control character or text that is
// not UTF-8 has no place in a unit file.
std::string quotedArgument(std::string_view argument) {
  const bool control = std::any_of(argument.begin(), argument.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control || !unicode::isValidUtf8(argument)) {
    throw HostLaunchAgentError(HostLaunchAgentError::Case::unrepresentablePath, 0,
                               "the keep-alive unit cannot pass on the argument " + truncatedMessage(argument));
  }
  std::string out = "\"";
  for (char c : argument) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

bool containsCaseInsensitive(std::string_view text, std::string_view needle) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  return lower(text).find(lower(needle)) != std::string::npos;
}

}  // namespace

std::vector<std::string> hostFolderArguments(std::span<const std::string_view> arguments) {
  HostAppOptions options;
  try {
    // No default folder: an empty one says --data-dir was not given.
    options = parseHostAppOptions(arguments, {});
  } catch (const HostAppOptionsError&) {
    return {};
  }
  std::vector<std::string> folders;
  if (!options.dataDirectory.empty()) folders.insert(folders.end(), {"--data-dir", options.dataDirectory.string()});
  if (options.secretsDirectory) folders.insert(folders.end(), {"--secrets-dir", options.secretsDirectory->string()});
  return folders;
}

std::filesystem::path userConfigFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') return config;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

HostLaunchAgentManager::HostLaunchAgentManager(SpecProvider specProvider, EnvironmentProvider environmentProvider,
                                               NowProvider nowProvider, CommandRunner commandRunner)
    : specProvider_(std::move(specProvider)),
      environmentProvider_(std::move(environmentProvider)),
      nowProvider_(std::move(nowProvider)),
      commandRunner_(std::move(commandRunner)) {}

HostLaunchAgentSpec HostLaunchAgentManager::defaultSpec(const std::filesystem::path& dataDirectory) {
  std::string executable = executablePath();
  if (executable.empty()) {
    throw HostLaunchAgentError(HostLaunchAgentError::Case::noExecutable, ENOENT, "the running program cannot be found");
  }
  const std::vector<std::string> own = ownArguments();
  const std::vector<std::string_view> views(own.begin(), own.end());
  return {
      .label = std::string(kLabel),
      .executablePath = executable,
      .arguments = hostFolderArguments(views),
      .bundlePath = executable,
      .unitPath = userConfigFolder() / "systemd" / "user" / std::string(kUnitFileName),
      .dataDirectory = dataDirectory,
      .userID = static_cast<std::uint32_t>(::getuid()),
  };
}

HostLaunchAgentManager HostLaunchAgentManager::live(std::filesystem::path dataDirectory) {
  return HostLaunchAgentManager(
      [dataDirectory] { return defaultSpec(dataDirectory); }, [] { return currentEnvironment(); },
      [] { return std::filesystem::file_time_type::clock::now(); },
      [](const std::string& executable, const std::vector<std::string>& arguments) {
        // The tool root's systemctl when it holds one (the tests' stand-in), else the system's.
        const ToolRoot& root = ToolRoot::process();
        std::error_code error;
        const bool rooted = !root.empty() && std::filesystem::exists(root.resolve(executable), error);
        HostProcessRunner runner{.executablePath = executable,
                                 .arguments = arguments,
                                 .timeout = kCommandTimeoutSeconds,
                                 .toolRoot = rooted ? root : ToolRoot()};
        HostProcessResult result = runner.run();
        return HostLaunchAgentCommandResult{std::move(result.stdout), std::move(result.stderr), result.status,
                                            result.timedOut};
      });
}

bool HostLaunchAgentManager::isTemporaryPath(std::string_view path) {
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.front()))) path.remove_prefix(1);
  while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.remove_suffix(1);
  if (path.empty()) return true;
  for (std::string_view prefix : {"/tmp/", "/var/tmp/", "/dev/shm/"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::filesystem::path HostLaunchAgentManager::expectedExitMarkerPath(const HostLaunchAgentSpec& spec) {
  return spec.dataDirectory / std::string(kMarkerFileName);
}

std::filesystem::path HostLaunchAgentManager::keepAliveCopyPath(const HostLaunchAgentSpec& spec) {
  return spec.dataDirectory / std::string(kCopyFolder) / spec.label;
}

void HostLaunchAgentManager::copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Inside the data folder, private like the rest of it.
  files::ensurePrivateFolder(to.parent_path());
  auto copyOne = [](const std::filesystem::path& source, const std::filesystem::path& target) {
    // Copied at least as late as the source last changed, and as long: the
    // same file; a copy made again while the unit runs it would gain nothing.
    std::error_code error;
    const auto sourceTime = std::filesystem::last_write_time(source, error);
    const auto targetTime = error ? sourceTime : std::filesystem::last_write_time(target, error);
    if (!error && targetTime >= sourceTime &&
        std::filesystem::file_size(source, error) == std::filesystem::file_size(target, error) && !error) {
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(target, ignored);
    std::filesystem::copy_file(source, target);
  };
  copyOne(from, to);
  // The streams' peer layer is loaded from beside the program.
  const auto module = from.parent_path() / std::string(kGstRtcPeerModuleFile);
  std::error_code error;
  if (std::filesystem::exists(module, error)) copyOne(module, to.parent_path() / std::string(kGstRtcPeerModuleFile));
}

HostLaunchAgentSpec HostLaunchAgentManager::resolvedSpec() const {
  HostLaunchAgentSpec spec = specProvider_();
  if (!isTemporaryPath(spec.bundlePath)) return spec;
  auto copy = keepAliveCopyPath(spec);
  copyExecutable(spec.bundlePath, copy);
  spec.bundlePath = copy.string();
  spec.executablePath = copy.string();
  return spec;
}

bool HostLaunchAgentManager::launchedByAgent() const {
  auto environment = environmentProvider_();
  auto found = environment.find(std::string(kAgentVariable));
  return found != environment.end() && found->second == "1";
}

std::optional<std::filesystem::file_time_type> HostLaunchAgentManager::expectedExitMarkerDate(
    const HostLaunchAgentSpec& spec) {
  std::error_code error;
  auto date = std::filesystem::last_write_time(expectedExitMarkerPath(spec), error);
  if (error) return std::nullopt;
  return date;
}

void HostLaunchAgentManager::clearExpectedExitMarker(const HostLaunchAgentSpec& spec) {
  std::error_code ignored;
  std::filesystem::remove(expectedExitMarkerPath(spec), ignored);
}

bool HostLaunchAgentManager::consumeExpectedExitMarker() const {
  if (!launchedByAgent()) return false;
  HostLaunchAgentSpec spec;
  try {
    spec = specProvider_();
  } catch (const std::exception&) {
    return false;
  }
  auto date = expectedExitMarkerDate(spec);
  if (!date) return false;
  // A date in the future gives a negative age: fresh.
  if (nowProvider_() - *date > kMarkerAgeLimit) return false;
  clearExpectedExitMarker(spec);
  return true;
}

std::string HostLaunchAgentManager::unitFileText(const HostLaunchAgentSpec& spec) {
  checkRepresentable(spec.executablePath);
  checkRepresentable(spec.bundlePath);
  const std::string workingDirectory = std::filesystem::path(spec.bundlePath).parent_path().string();
  std::string command = "\"" + escapeSpecifiers(spec.executablePath) + "\"";
  for (const auto& argument : spec.arguments) command += " " + quotedArgument(argument);
  // The program is quoted, so a blank stays inside the one word; the working
  // directory takes no quotes.
  return "[Unit]\n"
         "Description=Tessaran Host (keep-alive)\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + command + "\n"
         "WorkingDirectory=" + escapeSpecifiers(workingDirectory) + "\n"
         "Environment=" + std::string(kAgentVariable) + "=1\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

void HostLaunchAgentManager::installUnitFile(const HostLaunchAgentSpec& spec) const {
  const std::string text = unitFileText(spec);
  std::filesystem::create_directories(spec.unitPath.parent_path());
  std::optional<files::Bytes> current;
  try {
    current = files::readFile(spec.unitPath);
  } catch (const std::system_error&) {
  }
  if (current && std::string_view(reinterpret_cast<const char*>(current->data()), current->size()) == text) return;
  // The unit's own process must not stop itself while it rewrites its unit.
  if (!launchedByAgent()) bootoutAgent(spec);
  files::writeFileAtomically(spec.unitPath, std::string_view(text), 0644);
}

void HostLaunchAgentManager::removeUnitFile(const HostLaunchAgentSpec& spec) {
  std::error_code ignored;
  std::filesystem::remove(spec.unitPath, ignored);
  clearExpectedExitMarker(spec);
}

void HostLaunchAgentManager::bootstrapAgent(const HostLaunchAgentSpec& spec) const {
  run({"--user", "daemon-reload"}, {});
  run({"--user", "enable", "--now", std::filesystem::path(spec.unitPath).filename().string()},
      {"already enabled", "already loaded"});
}

void HostLaunchAgentManager::bootoutAgent(const HostLaunchAgentSpec& spec) const {
  const std::string unit = std::filesystem::path(spec.unitPath).filename().string();
  // Stopping the unit would kill this very process mid-operation; its own
  // exit 0 ends it instead, which Restart=on-failure does not restart.
  std::vector<std::string> arguments{"--user", "disable"};
  if (!launchedByAgent()) arguments.push_back("--now");
  arguments.push_back(unit);
  run(arguments, {"not loaded", "does not exist"});
}

void HostLaunchAgentManager::run(const std::vector<std::string>& arguments,
                                 std::initializer_list<std::string_view> tolerated) const {
  HostLaunchAgentCommandResult result = commandRunner_(std::string(kSystemctlPath), arguments);
  if (result.status == 0 && !result.timedOut) return;
  const std::string& output = result.stderr.empty() ? result.stdout : result.stderr;
  std::string message = truncatedMessage(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
  for (auto text : tolerated) {
    if (containsCaseInsensitive(message, text)) return;
  }
  throw HostLaunchAgentError(HostLaunchAgentError::Case::command, result.status, message);
}

}  // namespace tessaran
