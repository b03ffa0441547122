/*
 * Decides whether an event passes a filter, and converts filters to and from JSON. Both public
 * checks run one template and differ only in how a tag's text is reached. Level, categories and
 * tags are tested first and sampling last, so an event rejected earlier costs no random draw. Each
 * thread draws from its own generator, so concurrent callers need no lock.
 */
#include "logging/log_filter.h"

#include <sys/random.h>

#include <cmath>
#include <random>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/detail/log_json.h"

namespace tessaran {

double logSamplingDraw() {
  // The system's random source, one buffered generator per thread so that a
  // draw costs no system call.
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed[4] = {};
    // getrandom() can fail or return fewer bytes than asked; any result but the full 32 bytes
    // makes the fallback overwrite all four words, each from two 32-bit draws.
    if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      std::random_device device;
      for (auto& word : seed) word = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    std::seed_seq sequence{seed[0], seed[1], seed[2], seed[3]};
    return std::mt19937_64(sequence);
  }();
  // Dropping 11 of the 64 bits leaves 53, which a double holds exactly. The largest result is
  // therefore 1 - 2^-53, and rounding can't produce 1.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

bool logSamplingKeeps(double rate) {
  // Comparisons with NaN are false, so without the isnan test a NaN rate would reach the last line
  // and drop the event.
  if (std::isnan(rate) || rate >= 1.0) return true;
  if (rate <= 0.0) return false;
  // Strictly greater, as a draw can be exactly 0: a rate of 0.25 keeps draws from 0 up to but not
  // including 0.25, a quarter of them.
  return rate > logSamplingDraw();
}

LogFilter::Sampling::Sampling(double requested) {
  // For example, 1.7 becomes 1 and -0.5 becomes 0.
  double capped = std::isnan(requested) ? 1.0 : std::fmin(requested, 1.0);
  rate = capped < 0.0 ? 0.0 : capped;
}

LogFilter::Sampling LogFilter::Sampling::decode(const json::JsonReader& reader) {
  // Bypasses the clamping constructor so that a rate such as 1.5 survives decoding and encoding
  // unchanged; logSamplingKeeps() copes with rates outside 0 to 1.
  return unclamped(reader.get<double>("rate"));
}

void LogFilter::Sampling::encode(json::JsonWriter& writer) const { writer.set("rate", rate); }

namespace {

// An empty include set sets no limit, and exclusion beats inclusion. With includeTags {net} and
// excludeTags {slow}, tags [net] go on to sampling, [net slow] is rejected, and so is an event
// without tags, since it shares none.
template <class Tags, class TextOf>
bool filterAllows(const LogFilter& filter, LogLevel level, std::string_view category, const Tags& tags, TextOf textOf) {
  if (level < filter.minimumLevel) return false;
  if (!filter.includeCategories.empty() && !filter.includeCategories.contains(category)) return false;
  if (filter.excludeCategories.contains(category)) return false;
  if (!filter.includeTags.empty()) {
    bool shared = false;
    for (const auto& tag : tags) {
      if (filter.includeTags.contains(textOf(tag))) {
        shared = true;
        break;
      }
    }
    if (!shared) return false;
  }
  if (!filter.excludeTags.empty()) {
    for (const auto& tag : tags) {
      if (filter.excludeTags.contains(textOf(tag))) return false;
    }
  }
  return logSamplingKeeps(filter.sampling.rate);
}

// Duplicates in the decoded list collapse here, and encode() later writes the texts in the set's
// ascending order, not the order they were read in.
LogStringSet stringSet(std::vector<std::string> texts) {
  return LogStringSet(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

}  // namespace

bool LogFilter::allows(LogLevel level, std::string_view category, const LogTagSet& tags) const {
  return filterAllows(*this, level, category, tags, [](const LogTag& tag) -> const std::string& { return tag.rawValue; });
}

bool LogFilter::allowsTagTexts(LogLevel level, std::string_view category, std::span<const std::string> tagTexts) const {
  return filterAllows(*this, level, category, tagTexts, [](const std::string& text) -> const std::string& { return text; });
}

LogFilter LogFilter::decode(const json::JsonReader& reader) {
  LogFilter filter;
  filter.minimumLevel = detail::requiredLevel(reader, "minimumLevel");
  filter.includeCategories = stringSet(reader.get<std::vector<std::string>>("includeCategories"));
  filter.excludeCategories = stringSet(reader.get<std::vector<std::string>>("excludeCategories"));
  filter.includeTags = stringSet(reader.get<std::vector<std::string>>("includeTags"));
  filter.excludeTags = stringSet(reader.get<std::vector<std::string>>("excludeTags"));
  filter.sampling = reader.get<Sampling>("sampling");
  return filter;
}

void LogFilter::encode(json::JsonWriter& writer) const {
  auto list = [](const LogStringSet& set) { return std::vector<std::string>(set.begin(), set.end()); };
  writer.set("minimumLevel", minimumLevel);
  writer.set("includeCategories", list(includeCategories));
  writer.set("excludeCategories", list(excludeCategories));
  writer.set("includeTags", list(includeTags));
  writer.set("excludeTags", list(excludeTags));
  writer.set("sampling", sampling);
}

}  // namespace tessaran
