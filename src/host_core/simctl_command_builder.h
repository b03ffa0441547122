// simctl_command_builder.h: the simctl command lines that carry out one command.
//
// SimctlCommandBuilder turns a CommandEnvelope into a SimctlInvocationPlan:
// the exact "xcrun simctl" argument vectors, each with its own time-out or
// the executor's default, an optional temporary file (a push notification's
// payload) and an optional pause between the command lines. It is the
// fallback of command handling, for commands that HID does not take.
// SimctlCoordinateMapper maps normalised touch points into the simulator
// window's integer coordinates, which "simctl io" takes.
//
// A command without a simctl form, or missing what its form needs (window
// bounds for touches, a field of its payload), gets no plan. Neither does a
// command whose `udid` is not a simulator UDID: simctl reads "all" and
// "booted" as a choice of devices, and an erase of "all" would wipe every
// simulator. The builder only computes texts: the executor writes the
// temporary file and runs the lines. Values and pure functions, apart from
// the random name of a temporary file.
//
//   SimctlCommandBuilder builder;   // 50 ms, 8 s, 45 s, 60 s
//   auto plan = builder.plan(envelope, WindowBounds{100, 50, 390, 844});
//   // tap (0.5, 0.25) -> {"simctl", "io", udid, "tap", "295", "261"}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/command_envelope.h"
#include "models/simulator_window_matcher.h"

namespace tessaran {

struct SimctlInvocation {
  struct TempFile {
    // Absolute, in the temporary folder; the name holds a new random UUID.
    std::string path;
    // Written as UTF-8 while the command line runs, removed afterwards.
    std::string contents;
    bool operator==(const TempFile&) const = default;
  };

  std::string udid;
  // The whole argument vector after "/usr/bin/xcrun"; always begins with "simctl".
  std::vector<std::string> arguments;
  std::optional<TempFile> temporaryFile;
  // Absent: the executor's default time-out.
  std::optional<std::chrono::nanoseconds> timeout;

  bool operator==(const SimctlInvocation&) const = default;
};

struct SimctlInvocationPlan {
  // Run in order; a failure stops the rest.
  std::vector<SimctlInvocation> invocations;
  // The pause between two consecutive invocations.
  std::optional<std::chrono::nanoseconds> interCommandDelay;

  bool operator==(const SimctlInvocationPlan&) const = default;
};

struct SimctlPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const SimctlPoint&) const = default;
};

namespace SimctlCoordinateMapper {
// The nearest integers to bounds.x + x * width and bounds.y + y * height
// (halves away from zero). Values outside 0...1 map outside the window; a
// result that is not finite or leaves the 64-bit range gives nothing.
std::optional<SimctlPoint> point(double x, double y, const WindowBounds& bounds);
}  // namespace SimctlCoordinateMapper

struct SimctlCommandBuilder {
  std::chrono::nanoseconds doubleTapDelay = std::chrono::milliseconds(50);
  // Simulator administration: URL, location, status bar, privacy, appearance,
  // push and app life cycle (except install).
  std::chrono::nanoseconds qaActionTimeout = std::chrono::seconds(8);
  std::chrono::nanoseconds appInstallTimeout = std::chrono::seconds(45);
  std::chrono::nanoseconds eraseTimeout = std::chrono::seconds(60);
  // Where temporary files go; absent: the system's temporary folder ($TMPDIR, else /tmp).
  std::optional<std::string> temporaryFolder;

  std::optional<SimctlInvocationPlan> plan(const CommandEnvelope& envelope,
                                           const std::optional<WindowBounds>& windowBounds) const;

  // The temporary folder + "/" + prefix + "-" + a new upper-case UUID + "." + extension.
  std::string temporaryFilePath(std::string_view prefix, std::string_view fileExtension) const;
};

// Whether a value of the client's that the command line would pass as an
// argument of its own starts with "-", so that simctl would read it as an
// option: a bundle id, URL, privacy service, app path, content-size category,
// status-bar time or data network. A typed text is passed after "key" and is
// always taken literally, so it never counts.
bool hasOptionLikeValue(const CommandEnvelope& envelope);

// A double in its shortest text that reads back to the same value, in plain
// decimal notation and always with a fraction: 48 gives "48.0", 37.7749 stays "37.7749".
std::string simctlDecimalText(double value);

}  // namespace tessaran
