// Environment overrides of LogConfiguration and the value parsers behind them.
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/unicode/unicode.h"
#include "logging/log_configuration.h"

// POSIX leaves the declaration of environ to the program. It is a null-terminated array of
// "NAME=value" strings, which processEnvironment walks.
extern char** environ;

namespace tessaran {

namespace {

// The boolean, text style and merge policy parsers share this, so " Yes " and "YES" both compare
// as "yes".
std::string normalizedWord(std::string_view text) { return unicode::lowercased(unicode::trimmed(text)); }

// The pieces between "," characters, empty pieces dropped.
std::vector<std::string_view> commaSeparatedPieces(std::string_view text) {
  // The pieces are views into `text`, so they must not outlive it.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // For "a,,b" the starts are 0, 2 and 3: the second comma sits at its own start and adds nothing,
  // then the missing comma is taken as the end, 4, and start becomes 5, which ends the loop.
  // Moving start past the size is what stops it.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

// "key=value" entries separated by ","; `accept` turns a trimmed value into
// the mapped type or rejects it. Leading "=" signs of an entry are skipped.
template <class Map, class Accept>
Map parseMap(std::string_view text, Accept accept) {
  Map map;
  for (std::string_view entry : commaSeparatedPieces(text)) {
    // "==a=1" is read as "a=1", and an entry made of "=" signs alone is skipped.
    std::size_t first = entry.find_first_not_of('=');
    if (first == std::string_view::npos) continue;
    entry.remove_prefix(first);
    std::size_t equals = entry.find('=');
    // The first remaining "=" splits the entry and later ones stay in the value: "a=b=c" gives key
    // "a" and value "b=c". An entry without "=" or with nothing behind it is dropped.
    if (equals == std::string_view::npos || equals + 1 == entry.size()) continue;
    std::string_view key = unicode::trimmed(entry.substr(0, equals));
    std::string_view value = unicode::trimmed(entry.substr(equals + 1));
    if (key.empty()) continue;
    // A rejected value drops its own entry and not the rest of the list. When a key repeats, the
    // last accepted value wins.
    if (auto accepted = accept(value)) map.insert_or_assign(std::string(key), *accepted);
  }
  return map;
}

}  // namespace

std::optional<bool> LogConfiguration::parseBool(std::string_view text) {
  const std::string word = normalizedWord(text);
  if (word == "1" || word == "true" || word == "yes" || word == "y" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "n" || word == "off") return false;
  return std::nullopt;
}

std::optional<LogTextStyle> LogConfiguration::parseTextStyle(std::string_view text) {
  return fromRaw<LogTextStyle>(normalizedWord(text));
}

std::optional<LogContext::MergePolicy> LogConfiguration::parseMergePolicy(std::string_view text) {
  // The raw names of the policies contain capitals, which a lowercased word cannot equal, so the
  // accepted spellings are listed here instead of going through fromRaw.
  const std::string word = normalizedWord(text);
  if (word == "keepexisting" || word == "keep_existing" || word == "keep-existing") {
    return LogContext::MergePolicy::keepExisting;
  }
  if (word == "replacewithnew" || word == "replace_with_new" || word == "replace-with-new") {
    return LogContext::MergePolicy::replaceWithNew;
  }
  return std::nullopt;
}

std::vector<std::string> LogConfiguration::parseList(std::string_view text) {
  std::vector<std::string> items;
  for (std::string_view piece : commaSeparatedPieces(text)) {
    // A piece of blanks is not empty until it is trimmed, hence the second check: "a, ,b" gives
    // "a" and "b".
    std::string_view item = unicode::trimmed(piece);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

LogConfiguration::LevelMap LogConfiguration::parseLevelMap(std::string_view text) {
  return parseMap<LevelMap>(text, [](std::string_view value) { return parseLogLevel(value); });
}

LogConfiguration::RateLimitMap LogConfiguration::parseRateLimitMap(std::string_view text) {
  return parseMap<RateLimitMap>(text, [](std::string_view value) -> std::optional<RateLimit> {
    auto number = parseInteger(value);
    // Numbers below 1 are rejected here, before the RateLimit constructor could raise them to 1,
    // so "db=0" makes no entry. An accepted "net=50" becomes 50 events a second with a burst of
    // 50.
    if (!number || *number < 1) return std::nullopt;
    return RateLimit(*number, *number);
  });
}

std::optional<std::int64_t> LogConfiguration::parseInteger(std::string_view text) {
  bool negative = false;
  std::size_t position = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    position = 1;
  }
  // Catches both empty text and a sign without digits.
  if (position == text.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  for (; position < text.size(); ++position) {
    char c = text[position];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. Division truncates
    // toward zero, which makes the bound exact: with value -922337203685477580 the digit 8 still
    // fits and gives INT64_MIN, while the digit 9 is rejected.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" is rejected here, while the
    // same digits behind "-" are accepted.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> LogConfiguration::parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t offset = 0;
  // strtod skips leading white space by itself, so it has to be refused before the call.
  if (unicode::isWhitespaceOrNewline(unicode::nextScalar(text, offset))) return std::nullopt;
  // Created once and kept for the life of the process. With it "0.5" reads the same even if the
  // process locale uses a decimal comma.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);  // strtod needs a terminated string; an inner NUL is left over text
  char* end = nullptr;
  errno = 0;
  double value = strtod_l(copy.c_str(), &end, cLocale);
  // The first test catches text without a number, the second a number with something behind it, as
  // in "0.5x".
  if (end == copy.c_str() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

LogConfiguration::Environment LogConfiguration::processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The name ends at the first "=", so values may contain more of them. try_emplace keeps the
    // first of duplicate names.
    environment.try_emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

void LogConfiguration::applyEnvironmentOverrides(std::string_view prefix) {
  applyEnvironmentOverrides(prefix, processEnvironment());
}

// Changes fields one at a time on top of their present values. Scalar fields change only when
// their text is accepted; list and map fields are replaced whenever their variable exists.
void LogConfiguration::applyEnvironmentOverrides(std::string_view prefix, const Environment& environment) {
  // The returned pointer refers into `environment`, which stays unchanged during the call. Null
  // means the variable is absent, which differs from present but empty.
  auto lookup = [&](std::string_view suffix) -> const std::string* {
    std::string name(prefix);
    name += suffix;
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
  };
  auto stringSet = [](const std::vector<std::string>& items) { return LogStringSet(items.begin(), items.end()); };

  // "LEVEL" only counts when "MIN_LEVEL" is absent, even if MIN_LEVEL is rejected.
  const std::string* level = lookup("MIN_LEVEL");
  if (level == nullptr) level = lookup("LEVEL");
  if (level != nullptr) {
    if (auto parsed = parseLogLevel(*level)) filter.minimumLevel = *parsed;
  }
  // The new set replaces the old one instead of adding to it, so a present but empty variable
  // clears the field. The same holds for the three sets below.
  if (auto value = lookup("INCLUDE_CATEGORIES")) filter.includeCategories = stringSet(parseList(*value));
  if (auto value = lookup("EXCLUDE_CATEGORIES")) filter.excludeCategories = stringSet(parseList(*value));
  if (auto value = lookup("INCLUDE_TAGS")) filter.includeTags = stringSet(parseList(*value));
  if (auto value = lookup("EXCLUDE_TAGS")) filter.excludeTags = stringSet(parseList(*value));
  if (auto value = lookup("OSLOG_PRIVACY")) {
    if (auto privacy = fromRaw<LogPrivacy>(unicode::lowercased(*value))) oslogPrivacy = *privacy;
  }
  if (auto value = lookup("SOURCE")) {
    if (auto flag = parseBool(*value)) includeSourceLocation = *flag;
  }
  if (auto value = lookup("CONTEXT")) {
    if (auto flag = parseBool(*value)) includeExecutionContext = *flag;
  }
  if (auto value = lookup("TEXT_STYLE")) {
    if (auto style = parseTextStyle(*value)) textStyle = *style;
  }
  if (auto value = lookup("REDACT_KEYS")) {
    // The listed keys replace the present ones, the standard "password", "token" and
    // "authorization" included; a list must repeat those it wants to keep. Keys are stored in
    // lower case.
    redactedMetadataKeys.clear();
    for (const auto& key : parseList(*value)) redactedMetadataKeys.insert(unicode::lowercased(key));
  }
  if (auto value = lookup("BUFFER")) {
    // Zero and negative numbers leave the capacity alone, while 1 to 15 are raised: "5" is stored
    // as 16.
    if (auto number = parseInteger(*value); number && *number > 0) {
      streamBufferCapacity = std::max(*number, kMinimumStreamBufferCapacity);
    }
  }
  if (auto value = lookup("SAMPLE_RATE")) {
    if (auto rate = parseNumber(*value)) filter.sampling = LogFilter::Sampling(*rate);
  }
  // The whole map is replaced, so a category missing from the text, or listed with a rejected
  // level, loses its earlier entry.
  if (auto value = lookup("CATEGORY_LEVELS")) categoryMinimumLevels = parseLevelMap(*value);
  if (auto value = lookup("TAG_LEVELS")) tagMinimumLevels = parseLevelMap(*value);
  if (auto value = lookup("RATE_LIMIT")) {
    // One number serves as both rate and burst. "0" is ignored, so a limit already set can be
    // changed from here but not removed.
    if (auto number = parseInteger(*value); number && *number > 0) rateLimit = RateLimit(*number, *number);
  }
  if (auto value = lookup("CATEGORY_RATE_LIMITS")) categoryRateLimits = parseRateLimitMap(*value);
  if (auto value = lookup("TAG_RATE_LIMITS")) tagRateLimits = parseRateLimitMap(*value);
  if (auto value = lookup("MERGE_POLICY")) {
    if (auto policy = parseMergePolicy(*value)) metadataMergePolicy = *policy;
  }
  if (auto value = lookup("MAX_MESSAGE_BYTES")) {
    // As with the rate limit, a cap can be set or changed from here but not removed.
    if (auto number = parseInteger(*value); number && *number > 0) maxMessageBytes = *number;
  }
  if (auto value = lookup("DETERMINISTIC_JSON")) {
    if (auto flag = parseBool(*value)) deterministicJSON = *flag;
  }
}

void LogConfiguration::applyOverrides(std::span<const OverrideSource> sources) {
  // Spares the copy of the whole environment when there is nothing to look up.
  if (sources.empty()) return;
  // One snapshot serves the whole list, so the sources all see the same variables.
  applyOverrides(sources, processEnvironment());
}

void LogConfiguration::applyOverrides(std::span<const OverrideSource> sources, const Environment& environment) {
  for (const auto& source : sources) applyEnvironmentOverrides(source.prefix, environment);
}

LogConfiguration LogConfiguration::applyingOverrides(std::span<const OverrideSource> sources) const {
  LogConfiguration copy = *this;
  copy.applyOverrides(sources);
  return copy;
}

}  // namespace tessaran
