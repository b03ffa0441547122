/*
 * Writes a line-based log with plain POSIX calls, and turns an Xcode search and a probe of
 * required files into lines for it. truncate() and append() each open the file, do their work and
 * close it, so no descriptor lives between calls and the object holds just a path and a clock. The
 * report functions do not write: they return vectors that fit the vector overload of append().
 * listPath() runs a child process and is the probe's default, which a caller can replace with
 * another function.
 */
#include "host_app/host_startup_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/iso8601.h"
#include "base/unicode/unicode.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

constexpr double kProbeTimeoutSeconds = 3.0;

// Words one attempt for the report; two missing files "a" and "b" read "missing a, b". An error
// case without wording of its own ends at the error's general message.
std::string outcomeText(const HostXcodeResolution::Outcome& outcome) {
  if (const auto* success = std::get_if<HostXcodeResolution::Success>(&outcome)) {
    return "ok (version " + success->version + ")";
  }
  const auto& error = std::get<HostEnvironmentError>(outcome);
  switch (error.errorCase()) {
    case HostEnvironmentError::Case::xcodeNotFound:
      return "not found at " + error.detail();
    case HostEnvironmentError::Case::xcodeInfoMissing:
      return "Info.plist missing at " + error.detail();
    case HostEnvironmentError::Case::xcodeIncomplete: {
      std::string text = "missing ";
      for (std::size_t index = 0; index < error.missing().size(); ++index) {
        if (index > 0) text += ", ";
        text += error.missing()[index];
      }
      return text;
    }
    case HostEnvironmentError::Case::simulatorFrameworksUnavailable:
      return "framework load failed: " + error.detail();
  }
  return error.message();
}

// Text that is not UTF-8 reads as empty.
std::string decodedOutput(const std::string& bytes) {
  if (!unicode::isValidUtf8(bytes)) return {};
  return std::string(unicode::trimmed(bytes));
}

}  // namespace

HostStartupLog::HostStartupLog(std::filesystem::path file, WallNow now) : file_(std::move(file)), now_(std::move(now)) {}

void HostStartupLog::truncate() const {
  try {
    files::ensurePrivateFolder(file_.parent_path());
  } catch (const std::exception&) {
    // A log that cannot be written never holds up a start.
  }
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, so the link's target
  // is not emptied. The mode counts only on creation; an existing file keeps its own.
  int descriptor = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor >= 0) ::close(descriptor);
}

void HostStartupLog::append(std::string_view message) const {
  std::string line = json::formatIso8601(now_());
  line += ' ';
  line += message;
  line += '\n';
  int descriptor = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  std::string_view rest = line;
  // write() may take part of the line: 25 of 40 bytes leave 15 for the next round. An interrupted
  // call is repeated, while another error or a zero result gives up the rest of the line.
  while (!rest.empty()) {
    ssize_t written = ::write(descriptor, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(descriptor);
}

void HostStartupLog::append(const std::vector<std::string>& messages) const {
  for (const auto& message : messages) append(message);
}

std::vector<std::string> xcodeDiscoveryReport(const HostXcodeResolution& resolution) {
  if (resolution.attempts.empty()) return {"xcode discovery: no candidate paths found"};
  std::vector<std::string> lines{"xcode discovery attempted " + std::to_string(resolution.attempts.size()) +
                                 " candidate(s):"};
  for (const auto& attempt : resolution.attempts) {
    lines.push_back("  - " + attempt.developerDir + ": " + outcomeText(attempt.outcome));
  }
  return lines;
}

std::string listPath(const std::string& path) {
  HostProcessResult result;
  // A failure to run becomes ordinary text, so a probe over several files still gets an answer for
  // this one and goes on.
  try {
    result = HostProcessRunner{.executablePath = "/bin/ls",
                               .arguments = {"-la", path},
                               .environment = currentEnvironment(),
                               .timeout = kProbeTimeoutSeconds,
                               .toolRoot = ToolRoot()}
                 .run();
  } catch (const std::exception& error) {
    return std::string("ls failed to launch: ") + error.what();
  }
  // Standard output wins even when ls also wrote an error. Output that is blank or not UTF-8
  // counts as empty here and lets standard error, then the status, speak instead.
  if (auto output = decodedOutput(result.stdout); !output.empty()) return output;
  if (auto errors = decodedOutput(result.stderr); !errors.empty()) return errors;
  return "(no output, status=" + std::to_string(result.status) + ")";
}

std::vector<std::string> xcodeToolingProbeReport(const std::string& developerDir, const ToolingProbe& probe) {
  std::vector<std::string> lines{"xcode tooling probe (developer dir = " + developerDir + "):"};
  for (auto required : requiredDeveloperFiles) {
    const std::string path = (std::filesystem::path(developerDir) / required).string();
    lines.push_back("  $ ls -la " + path);
    const std::string output = probe(path);
    std::size_t start = 0;
    // Splits at line feeds and runs at least once: "a\nb" gives two indented lines, and an empty
    // answer still gives one line of four blanks.
    for (;;) {
      auto end = output.find('\n', start);
      lines.push_back("    " + output.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return lines;
}

}  // namespace tessaran
