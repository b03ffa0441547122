/*
 * Checks how simulators are paired with the windows that show them. Names and titles are reduced
 * to match keys, and a window of an accepted owner is a candidate when its key contains the
 * simulator's key. An exact key beats a containing one; after that the larger area and then the
 * higher window id decide. Each simulator stands by its one best window. When different simulators
 * want the same window, an exact claim wins and a tie leaves it unassigned. The last test covers
 * the JSON form of WindowInfo.
 */
#include <gtest/gtest.h>

#include "base/json/json_writer.h"
#include "decoding_failure.h"
#include "models/simulator_window_matcher.h"

namespace tessaran {
namespace {

using json::CodingPath;
using Kind = json::DecodingError::Case;
using testing::DecodingFailureCase;
using testing::expectDecodingFailures;
namespace Matcher = SimulatorWindowMatcher;

// Also the default owner in window(), so a test window is a candidate unless the test names
// another owner.
constexpr const char* kSimulatorApp = "com.apple.iphonesimulator";

SimulatorTargetSummary simulator(std::string udid, std::string name) {
  return {.udid = std::move(udid), .name = std::move(name), .runtime = "iOS 18.2", .state = SimulatorState::booted,
          .streamable = true};
}

// Windows built without a size all have an area of 400 * 800 = 320000, so between them area
// decides nothing.
WindowInfo window(std::uint32_t id, std::string title, double width = 400, double height = 800,
                  std::string owner = kSimulatorApp) {
  return {id, std::move(title), std::move(owner), {0, 0, width, height}, true};
}

std::vector<SimulatorWindowMatch> match(const std::vector<SimulatorTargetSummary>& simulators,
                                        const std::vector<WindowInfo>& windows) {
  return Matcher::match(simulators, windows, Matcher::simulatorBundleIdentifiers());
}

TEST(SimulatorWindowMatcher, MatchKeyKeepsLettersMarksAndNumbersLowercased) {
  struct Case {
    const char* text;
    const char* key;
  };
  // Dropped characters leave no gap, so words run together and punctuation cannot keep a title
  // from matching. The accent that follows its e is kept as a separate code point, not merged into
  // one letter.
  const Case cases[] = {
      {"iPhone 16 Pro", "iphone16pro"},
      {"iPad (10th generation) – iOS 18.2", "ipad10thgenerationios182"},
      {"📱 iPhone™ [SE]", "iphonese"},
      {"ÉCOLE-Ünïcode", "écoleünïcode"},
      {"e\u0301", "e\u0301"},                              // a combining mark is kept
      {"Pixel \u0663", "pixel\u0663"},                     // a digit of another script
      {"tab\tand\nnewline\u200B", "tabandnewline"},        // controls and format characters go
      {"bad\xff bytes", "badbytes"},                       // ill-formed UTF-8 is dropped
      {"", ""},
      {"--- ...", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Matcher::matchKey(c.text), c.key);
  }
  // Lowercasing sees the whole kept text: a capital sigma at its end becomes
  // the final form, in the title and in the name alike.
  EXPECT_EQ(Matcher::matchKey("ΟΔΟΣ 2"), "οδο\u03C2" "2");
  // The root mapping, never a language's: a dotted capital I keeps its dot.
  EXPECT_EQ(Matcher::matchKey("\u0130"), "i\u0307");
}

TEST(WindowBounds, AreaClampsEachSideByItself) {
  // Without the clamp, -5 times -10 would give 50 and rank a frame with no extent above small real
  // windows. Clamping only the product would not help, as it is already positive.
  EXPECT_EQ((WindowBounds{0, 0, -5, -10}).area(), 0);
  EXPECT_EQ((WindowBounds{0, 0, -5, 10}).area(), 0);
  // The origin does not enter the area: 3 * 4 is 12 wherever the window lies.
  EXPECT_EQ((WindowBounds{100, -40, 3, 4}).area(), 12);
}

// A perfect title does not help a window of another owner, and an empty identifier set accepts no
// window. Being off screen does not rule a window out.
TEST(SimulatorWindowMatcher, OnlySimulatorAppWindowsAreCandidates) {
  std::vector sims{simulator("A", "iPhone 16")};
  EXPECT_TRUE(match(sims, {window(1, "iPhone 16", 400, 800, "com.example.editor")}).empty());
  EXPECT_TRUE(match(sims, {}).empty());
  EXPECT_TRUE(Matcher::match(sims, std::vector{window(1, "iPhone 16")}, {}).empty());
  EXPECT_EQ(Matcher::simulatorBundleIdentifiers(), std::set<std::string>{kSimulatorApp});
  auto offScreen = window(1, "iPhone 16");
  offScreen.isOnScreen = false;
  EXPECT_EQ(match(sims, {offScreen}), (std::vector<SimulatorWindowMatch>{{"A", 1}}));
}

TEST(SimulatorWindowMatcher, TitlesMatchByKey) {
  std::vector sims{simulator("A", "iPhone 16 Pro"), simulator("B", "Apple Watch"), simulator("C", "iPad mini")};
  // The first title becomes deviceiphone16proios182, which contains iphone16pro; the second
  // becomes ipadmini, equal to the key of C.
  std::vector windows{window(1, "Device — IPHONE-16 pro — iOS 18.2"), window(2, "ipad.mini")};
  // B has no window and is left out; the others follow the order of `simulators`.
  EXPECT_EQ(match(sims, windows), (std::vector<SimulatorWindowMatch>{{"A", 1}, {"C", 2}}));
}

TEST(SimulatorWindowMatcher, RanksByAreaThenWindowId) {
  std::vector sims{simulator("A", "iPhone 16")};
  struct Case {
    const char* name;
    std::vector<WindowInfo> windows;
    std::uint32_t expected;
  };
  // The suffixes A and B keep each title from being exact, so the size and id must decide. The
  // areas are 180000 against 320000, then 320000 twice, then 0 against 1 once the negative sides
  // are clamped, and last 0 twice.
  const Case cases[] = {
      {"larger area", {window(9, "iPhone 16 – A", 300, 600), window(2, "iPhone 16 – B", 400, 800)}, 2},
      {"equal areas, larger id", {window(2, "iPhone 16 – A", 400, 800), window(9, "iPhone 16 – B", 800, 400)}, 9},
      {"negative width has no area", {window(9, "iPhone 16 – A", -400, -800), window(2, "iPhone 16 – B", 1, 1)}, 2},
      {"two empty frames tie, larger id", {window(3, "iPhone 16 – A", 0, 500), window(7, "iPhone 16 – B", -1, 9)}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match(sims, c.windows), (std::vector<SimulatorWindowMatch>{{"A", c.expected}}));
  }
}

// The fault this rule mends: the larger "iPhone 16 Pro" window also contains
// the key of "iPhone 16", so ranking by area alone gave it to both
// simulators and one of them streamed the other's screen.
TEST(SimulatorWindowMatcher, ExactTitleWinsOverALargerContainingOne) {
  std::vector sims{simulator("A", "iPhone 16"), simulator("B", "iPhone 16 Pro")};
  // Both titles contain the key of A, with areas 500000 and 320000. Exactness has to be compared
  // before area for A to get window 11.
  std::vector windows{window(10, "iPhone 16 Pro", 500, 1000), window(11, "iPhone 16", 400, 800)};
  EXPECT_EQ(match(sims, windows), (std::vector<SimulatorWindowMatch>{{"A", 11}, {"B", 10}}));
}

TEST(SimulatorWindowMatcher, NoWindowIsGivenToTwoSimulators) {
  struct Case {
    const char* name;
    std::vector<SimulatorTargetSummary> simulators;
    std::vector<WindowInfo> windows;
    std::vector<SimulatorWindowMatch> expected;
  };
  // In the second case A prefers window 1 (500000 against 180000), loses it to the exact claim of
  // B and does not fall back to window 2. In the third, iphone is a longer match than phone, but
  // length does not break the tie. In the last, A and B tie on window 1 without disturbing the
  // exact claim of C.
  const Case cases[] = {
      {"two simulators with one name tie: neither gets a window",
       {simulator("A", "iPhone 16"), simulator("B", "iPhone-16")},
       {window(1, "iPhone 16", 400, 800), window(2, "iPhone 16", 300, 600)},
       {}},
      {"best window taken by an exact title: no second choice",
       {simulator("A", "iPhone 16"), simulator("B", "iPhone 16 Pro")},
       {window(1, "iPhone 16 Pro", 500, 1000), window(2, "iPhone 16 (2)", 300, 600)},
       {{"B", 1}}},
      {"two names contained in one title tie",
       {simulator("A", "Phone"), simulator("B", "iPhone"), simulator("C", "iPad")},
       {window(1, "iPhone 16 Pro"), window(2, "iPad Air")},
       {{"C", 2}}},
      {"a tie leaves other windows alone",
       {simulator("A", "iPhone 16"), simulator("B", "iPhone 16"), simulator("C", "iPhone 16 Pro")},
       {window(1, "iPhone 16"), window(2, "iPhone 16 Pro")},
       {{"C", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match(c.simulators, c.windows), c.expected);
  }
}

// Claims compete by udid, not by list entry, so two summaries of one simulator do not tie. The
// result repeats the match for each of them.
TEST(SimulatorWindowMatcher, RepeatedSummaryOfOneSimulatorKeepsItsWindow) {
  std::vector sims{simulator("A", "iPhone 16"), simulator("A", "iPhone 16")};
  EXPECT_EQ(match(sims, {window(1, "iPhone 16")}), (std::vector<SimulatorWindowMatch>{{"A", 1}, {"A", 1}}));
}

// The dash reduces to an empty key, which every title contains and the empty title even equals. An
// empty key therefore has to be refused outright, or this simulator would claim a window.
TEST(SimulatorWindowMatcher, NameWithoutLettersOrDigitsMatchesNothing) {
  EXPECT_TRUE(match({simulator("A", "—")}, {window(1, "iPhone 16"), window(2, "")}).empty());
}

TEST(WindowInfo, JsonFormAndItsFailures) {
  WindowInfo info{42, "iPhone 16", kSimulatorApp, {10.5, 20, 430, 932}, false};
  auto text = json::encodeText(info);
  // Bounds are floating point, so whole values are written with .0; the bodies below show that
  // plain integers are read too.
  EXPECT_EQ(text,
            R"({"bounds":{"height":932.0,"width":430.0,"x":10.5,"y":20.0},"isOnScreen":false,)"
            R"("ownerBundleID":"com.apple.iphonesimulator","title":"iPhone 16","windowID":42})");
  EXPECT_EQ(json::decodeText<WindowInfo>(text), info);

  // The id is spliced in without quotes, so it reaches the decoder as a JSON number and the
  // failures concern its value, not its type.
  auto with = [](std::string_view id) {
    return R"({"bounds":{"height":1,"width":1,"x":0,"y":0},"isOnScreen":true,"ownerBundleID":"o","title":"t","windowID":)" +
           std::string(id) + "}";
  };
  // For a nested member the path lists the outer key first, as in bounds, height. The flag has no
  // default, so a null is an error and does not read as false.
  const DecodingFailureCase cases[] = {
      {"negative id", with("-1"), Kind::dataCorrupted, {"windowID"}},
      {"fractional id", with("1.5"), Kind::dataCorrupted, {"windowID"}},
      {"id beyond 32 bits", with("4294967296"), Kind::dataCorrupted, {"windowID"}},
      {"bounds without height",
       R"({"bounds":{"width":1,"x":0,"y":0},"isOnScreen":true,"ownerBundleID":"o","title":"t","windowID":1})",
       Kind::keyNotFound, {"bounds", "height"}},
      {"null on-screen flag",
       R"({"bounds":{"height":1,"width":1,"x":0,"y":0},"isOnScreen":null,"ownerBundleID":"o","title":"t","windowID":1})",
       Kind::valueNotFound, {"isOnScreen"}},
  };
  expectDecodingFailures<WindowInfo>(cases);
  // The largest 32-bit id still decodes, which puts the limit exactly between this value and the
  // failing 4294967296.
  EXPECT_EQ(json::decodeText<WindowInfo>(with("4294967295")).windowID, 4294967295u);
}

}  // namespace
}  // namespace tessaran
