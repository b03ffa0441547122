// host_startup_log.h: host-startup.log, a short human-readable account of the
// most recent start of the server, for the owner and for support (the
// diagnostics report prints its path).
//
// Each start empties the file first; every line is "<UTC time, whole seconds,
// Z> <message>\n" in UTF-8, written as given (a line feed inside a message is
// not escaped). Lines are appended with O_APPEND, so a file deleted between two
// lines is recreated holding only the later one. Every file error is ignored:
// the log never affects a start. The file lives in the host's data folder
// (0700, created when missing); new files are 0600.
//
// The Xcode discovery report and the tooling probe (below) write here too,
// without going to the runtime's log. Blocking file I/O: the runtime calls it
// on its strand for single short lines, and on its blocking executor for the
// probe.
//
//   HostStartupLog log(dataDirectory / HostStartupLog::kFileName);
//   log.truncate();
//   log.append("starting host runtime");
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "host_core/host_environment_validator.h"
#include "host_core/process_runner.h"

namespace tessaran {

class HostStartupLog {
 public:
  static constexpr std::string_view kFileName = "host-startup.log";

  explicit HostStartupLog(std::filesystem::path file, WallNow now = std::chrono::system_clock::now);

  const std::filesystem::path& url() const { return file_; }

  // Creates the folder when missing and empties the file (creating it).
  void truncate() const;
  // Appends one line per message, each with its own time stamp.
  void append(std::string_view message) const;
  void append(const std::vector<std::string>& messages) const;

 private:
  std::filesystem::path file_;
  WallNow now_;
};

// The report of one Xcode search: "xcode discovery: no candidate paths found",
// or a header "xcode discovery attempted N candidate(s):" and one line per
// candidate ("  - <dir>: ok (version 16.2)", "  - <dir>: not found at <path>", ...).
std::vector<std::string> xcodeDiscoveryReport(const HostXcodeResolution& resolution);

// What a listing of one path printed: standard output, else standard error
// (both trimmed), else "(no output, status=N)"; "ls failed to launch: ..."
// when ls could not run.
using ToolingProbe = std::function<std::string(const std::string& path)>;

// `ls -la <path>` with the system's ls (never under the tool root), 3 s at most.
std::string listPath(const std::string& path);

// "xcode tooling probe (developer dir = <dir>):", then for every required
// file "  $ ls -la <absolute path>" and the listing's lines, each indented by
// four blanks.
std::vector<std::string> xcodeToolingProbeReport(const std::string& developerDir, const ToolingProbe& probe = listPath);

}  // namespace tessaran
