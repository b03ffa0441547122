/*
 * Decides which metadata entries are hidden and builds a copy with those values replaced. The
 * RedactionMatcher constructor normalises the keys and sorts them into exact keys, key patterns
 * and path patterns; matches() tries the cheap key-only groups before it builds the lower-cased
 * path. redactObject() and redactValue() call each other down the value tree, carrying the chain
 * of object keys from the top level. The input is left unchanged.
 */
#include "logging/log_redaction.h"

#include "base/unicode/unicode.h"

namespace tessaran {

std::vector<std::string> normalizedRedactionKeys(const LogStringSet& keys) {
  std::vector<std::string> normalized;
  normalized.reserve(keys.size());
  for (const auto& key : keys) normalized.push_back(unicode::lowercased(unicode::trimmed(key)));
  return normalized;
}

// "*token" gives the one part "token" with startsWithWildcard set; "a*b" gives "a" and "b" with
// neither flag set.
RedactionMatcher::WildcardPattern::WildcardPattern(std::string text) : raw(std::move(text)) {
  startsWithWildcard = !raw.empty() && raw.front() == '*';
  endsWithWildcard = !raw.empty() && raw.back() == '*';
  std::size_t start = 0;
  // The bound is inclusive because the last piece sets star to size(), which moves start to size()
  // + 1 and ends the loop.
  while (start <= raw.size()) {
    std::size_t star = raw.find('*', start);
    if (star == std::string::npos) star = raw.size();
    if (star > start) parts.push_back(raw.substr(start, star - start));
    start = star + 1;
  }
}

// The parts must occur in order without overlapping. "a*c" on "abc" finds "a" at 0 and "c" at 2,
// ends at 3, the text's size, and matches; on "abcd" it ends at 3 of 4 and fails for lack of a
// trailing "*".
bool RedactionMatcher::WildcardPattern::matches(std::string_view text) const {
  if (raw == "*") return true;
  if (parts.empty()) return text == raw;
  std::size_t found = text.find(parts.front());
  if (found == std::string_view::npos) return false;
  // Without a leading "*" the text has to begin with the first part: "auth*" finds "auth" at 1 in
  // "xauth" and refuses.
  if (found != 0 && !startsWithWildcard) return false;
  std::size_t end = found + parts.front().size();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    found = text.find(parts[i], end);
    if (found == std::string_view::npos) return false;
    end = found + parts[i].size();
  }
  return endsWithWildcard || end == text.size();
}

RedactionMatcher::RedactionMatcher(const LogStringSet& keys) {
  for (auto& key : normalizedRedactionKeys(keys)) {
    if (key.empty()) continue;
    // Tested before the "*" case, so that "*.secret" becomes a path key. A dotted key is stored
    // twice, split into segments and as one string, because matches() applies both forms.
    if (key.find('.') != std::string::npos) {
      std::vector<WildcardPattern> segments;
      std::size_t start = 0;
      while (start <= key.size()) {
        std::size_t dot = key.find('.', start);
        if (dot == std::string::npos) dot = key.size();
        // Empty segments are dropped: "user..email" leaves "user" and "email".
        if (dot > start) segments.emplace_back(key.substr(start, dot - start));
        start = dot + 1;
      }
      pathPatterns.push_back(std::move(segments));
      pathStringPatterns.emplace_back(key);
    } else if (key.find('*') != std::string::npos) {
      keyPatterns.emplace_back(key);
    } else {
      exactKeys.insert(std::move(key));
    }
  }
}

namespace {

bool segmentsMatch(const std::vector<RedactionMatcher::WildcardPattern>& patterns, std::size_t patternStart,
                   const std::vector<std::string>& segments, std::size_t segmentStart, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!patterns[patternStart + i].matches(segments[segmentStart + i])) return false;
  }
  return true;
}

// Leading "*" stands for one or more leading segments, trailing "*" for one
// or more trailing ones; a "*" in the middle for exactly one.
bool pathMatches(const std::vector<RedactionMatcher::WildcardPattern>& patterns, const std::vector<std::string>& segments) {
  // For "*.secret" and the path a, b, secret, n is 2 and m is 3: the pattern after the "*" is
  // compared with segment 3 - 1 = 2, "secret", and matches. Equal lengths are compared one to one,
  // a "*" then standing for a single segment.
  const std::size_t n = patterns.size();
  const std::size_t m = segments.size();
  if (n == m) return segmentsMatch(patterns, 0, segments, 0, n);
  // A key made only of dots leaves no segments, and front() and back() need at least one.
  if (n == 0) return false;
  if (patterns.front().raw == "*" && m >= n) {
    if (segmentsMatch(patterns, 1, segments, m - (n - 1), n - 1)) return true;
  }
  if (patterns.back().raw == "*" && m >= n) return segmentsMatch(patterns, 0, segments, 0, n - 1);
  return false;
}

}  // namespace

bool RedactionMatcher::matches(std::string_view key, const std::vector<std::string>& path) const {
  const std::string lowered = unicode::lowercased(key);
  if (exactKeys.contains(lowered)) return true;
  for (const auto& pattern : keyPatterns) {
    if (pattern.matches(lowered)) return true;
  }
  if (pathStringPatterns.empty() && pathPatterns.empty()) return false;
  std::vector<std::string> segments;
  segments.reserve(path.size());
  std::string pathText;
  for (const auto& element : path) {
    segments.push_back(unicode::lowercased(element));
    if (segments.size() > 1) pathText += '.';
    pathText += segments.back();
  }
  for (const auto& pattern : pathStringPatterns) {
    // Here a "*" can reach across dots: "a*.secret" matches "a.b.secret", which the segment
    // comparison below refuses because 2 patterns face 3 segments. A single metadata key that
    // itself contains a dot, such as "user.email", is also caught by this form.
    if (pattern.matches(pathText)) return true;
  }
  for (const auto& patterns : pathPatterns) {
    if (pathMatches(patterns, segments)) return true;
  }
  return false;
}

namespace {

LogValue::Object redactObject(const LogValue::Object& object, std::vector<std::string>& path,
                              const RedactionMatcher& matcher) {
  LogValue::Object result;
  for (const auto& [key, value] : object) {
    // Pushed before the test because matches() expects the path to end with the key, and popped
    // afterwards so that the next sibling starts from the same parent path.
    path.push_back(key);
    if (matcher.matches(key, path)) {
      result.emplace_hint(result.end(), key, LogValue(kRedactedText));
    } else {
      result.emplace_hint(result.end(), key, redactValue(value, path, matcher));
    }
    path.pop_back();
  }
  return result;
}

}  // namespace

LogValue redactValue(const LogValue& value, const std::vector<std::string>& path, const RedactionMatcher& matcher) {
  if (const auto* object = value.get<LogValue::Object>()) {
    // The caller's path is const, while redactObject() pushes and pops on the one it is given.
    std::vector<std::string> childPath = path;
    return LogValue(redactObject(*object, childPath, matcher));
  }
  if (const auto* array = value.get<LogValue::Array>()) {
    LogValue::Array result;
    result.reserve(array->size());
    // Elements keep the array's own path, with no step for the index, so "users.email" also hides
    // the email in {"users": [{"email": ...}]}.
    for (const auto& element : *array) result.push_back(redactValue(element, path, matcher));
    return LogValue(std::move(result));
  }
  return value;
}

LogMetadata redactMetadata(const LogMetadata& metadata, const RedactionMatcher& matcher) {
  if (matcher.isEmpty() || metadata.empty()) return metadata;
  std::vector<std::string> path;
  return redactObject(metadata, path, matcher);
}

}  // namespace tessaran
