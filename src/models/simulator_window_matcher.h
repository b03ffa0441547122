// simulator_window_matcher.h: which window on the screen shows which
// simulator, found by comparing window titles with simulator names.
//
// The inventory lists the windows on screen, calls
// SimulatorWindowMatcher::match() with the booted simulators' summaries and
// simulatorBundleIdentifiers(), and writes each match's window into the
// summary with that udid; the capture backends then capture that window.
// Names and titles are compared by their match keys (letters, marks and
// numbers only, lowercased), so "iPhone 16 Pro" matches "iphone-16-pro".
//
// A window is never given to two simulators: streaming one simulator's
// window for another is worse than capturing it some other way. A window
// whose key equals a simulator's key is that simulator's, ahead of any
// simulator whose key it merely contains; a simulator whose best window goes
// to a stronger claim, or is claimed as strongly by another simulator, gets
// no window and its capture falls back to another source.
// Pure values and functions: no state, callable from any thread.
//
//   auto matches = SimulatorWindowMatcher::match(summaries, windows,
//                                                SimulatorWindowMatcher::simulatorBundleIdentifiers());
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"
#include "models/simulator_target_summary.h"

namespace tessaran {

struct WindowBounds {
  // In the coordinates of the window list.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // max(width, 0) * max(height, 0): a frame with a negative side has no area,
  // whatever the other side is.
  double area() const noexcept;

  bool operator==(const WindowBounds&) const = default;
  static WindowBounds decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct WindowInfo {
  std::uint32_t windowID = 0;
  std::string title;
  // The bundle identifier of the application that owns the window.
  std::string ownerBundleID;
  WindowBounds bounds;
  bool isOnScreen = false;

  bool operator==(const WindowInfo&) const = default;
  static WindowInfo decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct SimulatorWindowMatch {
  std::string udid;
  std::uint32_t windowID = 0;

  bool operator==(const SimulatorWindowMatch&) const = default;
};

namespace SimulatorWindowMatcher {

// The owners whose windows count as simulator windows: the Simulator
// application alone. Built once, on first use.
const std::set<std::string>& simulatorBundleIdentifiers();

// The text's letters, marks and numbers (general categories L, M and N), in
// order, with the locale-independent Unicode lowercase mapping applied.
// Ill-formed UTF-8 bytes are dropped like any other non-alphanumeric.
std::string matchKey(std::string_view text);

// Pairs simulators (only `udid` and `name` are read) with windows whose owner
// is in `bundleIdentifiers`. For each simulator, a window whose title key
// equals the name key is preferred to one whose title key merely contains
// it; among those, the larger area wins, then the larger window id. A
// simulator whose name has an empty key matches nothing. Summaries that share
// one udid count as one simulator. Results follow the order of `simulators`,
// at most one per summary, and no window appears for two udids.
std::vector<SimulatorWindowMatch> match(std::span<const SimulatorTargetSummary> simulators,
                                        std::span<const WindowInfo> windows,
                                        const std::set<std::string>& bundleIdentifiers);

}  // namespace SimulatorWindowMatcher

}  // namespace tessaran
