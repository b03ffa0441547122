#include "models/simulator_window_matcher.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"

namespace tessaran {

double WindowBounds::area() const noexcept { return std::max(width, 0.0) * std::max(height, 0.0); }

WindowBounds WindowBounds::decode(const json::JsonReader& r) {
  return {r.get<double>("x"), r.get<double>("y"), r.get<double>("width"), r.get<double>("height")};
}

void WindowBounds::encode(json::JsonWriter& w) const {
  w.set("x", x);
  w.set("y", y);
  w.set("width", width);
  w.set("height", height);
}

WindowInfo WindowInfo::decode(const json::JsonReader& r) {
  WindowInfo info;
  info.windowID = r.get<std::uint32_t>("windowID");
  info.title = r.get<std::string>("title");
  info.ownerBundleID = r.get<std::string>("ownerBundleID");
  info.bounds = r.get<WindowBounds>("bounds");
  info.isOnScreen = r.get<bool>("isOnScreen");
  return info;
}

void WindowInfo::encode(json::JsonWriter& w) const {
  w.set("windowID", windowID);
  w.set("title", title);
  w.set("ownerBundleID", ownerBundleID);
  w.set("bounds", bounds);
  w.set("isOnScreen", isOnScreen);
}

namespace SimulatorWindowMatcher {

const std::set<std::string>& simulatorBundleIdentifiers() {
  static const std::set<std::string> identifiers{"com.apple.iphonesimulator"};
  return identifiers;
}

std::string matchKey(std::string_view text) {
  std::string kept;
  // Ill-formed bytes read as U+FFFD, which is not a letter, mark or number.
  for (std::size_t offset = 0; offset < text.size();) {
    char32_t scalar = unicode::nextScalar(text, offset);
    if (unicode::isAlphanumeric(scalar)) unicode::appendUtf8(kept, scalar);
  }
  // The whole kept text at once, so that context-dependent mappings (a final
  // sigma) see their neighbours.
  return unicode::lowercased(kept);
}

namespace {

struct Candidate {
  const WindowInfo* window;
  std::string key;
};

enum class Claim { contains, exact };

struct Choice {
  const Candidate* candidate;
  Claim claim;
};

// The window preference order: larger area first, then larger window id.
bool preferred(const WindowInfo& a, const WindowInfo& b) {
  double areaA = a.bounds.area(), areaB = b.bounds.area();
  if (areaA != areaB) return areaA > areaB;
  return a.windowID > b.windowID;
}

// The simulator's best window: among exact title keys if there are any,
// otherwise among the title keys that contain the name key.
std::optional<Choice> bestWindow(const std::string& nameKey, const std::vector<Candidate>& candidates) {
  if (nameKey.empty()) return std::nullopt;
  std::optional<Choice> best;
  for (const auto& candidate : candidates) {
    Claim claim;
    if (candidate.key == nameKey) {
      claim = Claim::exact;
    } else if (candidate.key.find(nameKey) != std::string::npos) {
      claim = Claim::contains;
    } else {
      continue;
    }
    if (!best || claim > best->claim ||
        (claim == best->claim && preferred(*candidate.window, *best->candidate->window))) {
      best = Choice{&candidate, claim};
    }
  }
  return best;
}

}  // namespace

std::vector<SimulatorWindowMatch> match(std::span<const SimulatorTargetSummary> simulators,
                                        std::span<const WindowInfo> windows,
                                        const std::set<std::string>& bundleIdentifiers) {
  std::vector<Candidate> candidates;
  for (const auto& window : windows) {
    if (bundleIdentifiers.contains(window.ownerBundleID)) candidates.push_back({&window, matchKey(window.title)});
  }

  std::vector<std::optional<Choice>> choices;
  choices.reserve(simulators.size());
  for (const auto& simulator : simulators) choices.push_back(bestWindow(matchKey(simulator.name), candidates));

  // For every chosen window, the strongest claim on it and the simulators
  // (by udid) that make it. Exactly one such udid wins the window; a weaker
  // claim loses it, and equal claims of two udids leave it to nobody.
  struct Claims {
    Claim strongest = Claim::contains;
    std::set<std::string_view> udids;
  };
  std::map<const Candidate*, Claims> claimsByWindow;
  for (std::size_t i = 0; i < simulators.size(); ++i) {
    if (!choices[i]) continue;
    auto [entry, inserted] = claimsByWindow.try_emplace(choices[i]->candidate);
    auto& claims = entry->second;
    if (inserted || choices[i]->claim > claims.strongest) {
      claims.strongest = choices[i]->claim;
      claims.udids.clear();
    }
    if (choices[i]->claim == claims.strongest) claims.udids.insert(simulators[i].udid);
  }

  std::vector<SimulatorWindowMatch> matches;
  for (std::size_t i = 0; i < simulators.size(); ++i) {
    if (!choices[i]) continue;
    const auto& claims = claimsByWindow.at(choices[i]->candidate);
    bool won = choices[i]->claim == claims.strongest && claims.udids.size() == 1;
    if (won) matches.push_back({simulators[i].udid, choices[i]->candidate->window->windowID});
  }
  return matches;
}

}  // namespace SimulatorWindowMatcher

}  // namespace tessaran
