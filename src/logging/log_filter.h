// log_filter.h: the keep-or-drop decision of a filter, with sampling.
//
// A sink may report a LogFilter of its own; the log manager applies it (level,
// categories, tags, then sampling) before handing the sink an event. The same
// sampling rule serves the configuration-wide decision (LogConfiguration::allows).
// Category and tag comparisons are exact and case-sensitive.
//
//   LogFilter filter{.minimumLevel = LogLevel::warning, .excludeCategories = {"http"}};
//   filter.allows(LogLevel::error, "pairing", {}) == true
#pragma once

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"
#include "logging/log_level.h"
#include "logging/log_tag.h"

namespace tessaran {

// Sets of texts that can be searched with a string_view.
using LogStringSet = std::set<std::string, std::less<>>;

// A uniform draw in [0, 1) from 53 random bits.
double logSamplingDraw();

// Rate <= 0 drops, rate >= 1 (or NaN) keeps, otherwise keeps when rate > a
// fresh draw. Draws only when the rate lies strictly between 0 and 1.
bool logSamplingKeeps(double rate);

struct LogFilter {
  struct Sampling {
    double rate = 1.0;

    Sampling() = default;
    // min(rate, 1) with NaN giving 1, then 0 in place of a negative result.
    explicit Sampling(double requested);
    // Keeps the rate exactly as decoded (no clamping).
    static Sampling unclamped(double rate) {
      Sampling sampling;
      sampling.rate = rate;
      return sampling;
    }

    friend bool operator==(const Sampling&, const Sampling&) = default;
    static Sampling decode(const json::JsonReader& reader);
    void encode(json::JsonWriter& writer) const;
  };

  LogLevel minimumLevel = LogLevel::trace;
  LogStringSet includeCategories;
  LogStringSet excludeCategories;
  LogStringSet includeTags;
  LogStringSet excludeTags;
  Sampling sampling;

  bool allows(LogLevel level, std::string_view category, const LogTagSet& tags) const;
  // The same decision over raw tag texts (the form events carry).
  bool allowsTagTexts(LogLevel level, std::string_view category, std::span<const std::string> tagTexts) const;

  friend bool operator==(const LogFilter&, const LogFilter&) = default;
  // All six keys required; the level is read leniently.
  static LogFilter decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

}  // namespace tessaran
