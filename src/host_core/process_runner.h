// process_runner.h: runs one command-line tool to its end.
//
// HostProcessRunner is a value describing one run: the tool's absolute path
// (moved under the tool root, see tool_root.h), its arguments, optionally the
// exact environment and a time-out. run() blocks the calling thread until the
// child has ended and both outputs are complete; call it from a thread that
// may block, never from a strand.
//
// Both pipes are drained while the child runs, so a tool may write any amount
// (a PNG on standard output, a long device list). The child gets /dev/null as
// standard input and none of the host's descriptors (child_process.h). When
// the time-out expires the child gets SIGTERM, and SIGKILL one second later if
// it is still there; the result then says timedOut, with whatever the child wrote.
// Once the child has ended (by itself or by a signal), its outputs are read
// for half a second more at most: a process it left behind that keeps the
// pipes open (a daemon, a background job) never holds the run, and what
// that process writes later is not part of the result.
//
//   HostProcessRunner runner{.executablePath = "/usr/bin/xcrun",
//                            .arguments = {"simctl", "list", "devices", "--json"},
//                            .timeout = 6.0};
//   HostProcessResult result = runner.run();   // throws std::system_error when it cannot launch
//   if (result.timedOut) ...; else if (result.status != 0) ...;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_core/tool_root.h"

namespace tessaran {

struct HostProcessResult {
  // Everything the child wrote, as raw bytes (not necessarily UTF-8).
  std::string stdout;
  std::string stderr;
  // The exit code of a child that exited; the signal number of a child that a
  // signal ended (the way the original platform reported both); -1 when no
  // termination was observed.
  std::int32_t status = -1;
  // The time-out expired before the child ended (also when the child then
  // ended on the first signal).
  bool timedOut = false;

  bool operator==(const HostProcessResult&) const = default;
};

struct HostProcessRunner {
  std::string executablePath;
  std::vector<std::string> arguments;
  // Absent: the child inherits the host's environment; present: exactly this.
  std::optional<std::map<std::string, std::string>> environment;
  // Seconds; absent means no limit. Zero or less signals the child at once.
  std::optional<double> timeout;
  // Where the tool's absolute path is looked up; the process's setting by default.
  ToolRoot toolRoot = ToolRoot::process();

  // Runs the tool. Fails with std::system_error (the launch's errno) when the
  // tool cannot be started; otherwise always gives a result.
  HostProcessResult run() const;

  bool operator==(const HostProcessRunner&) const = default;
};

// The host's own environment as a map, for callers that change one variable.
std::map<std::string, std::string> currentEnvironment();

}  // namespace tessaran
