// log_redaction.h: which metadata values must be hidden, and hiding them.
//
// A RedactionMatcher is built from redaction keys, compared without regard
// to letter case: exact keys ("password") match at any depth, wildcard keys
// ("*token", "auth*") match any key at any depth, and dotted path keys
// ("user.password", "user.*", "*.secret") match the chain of object keys
// from the top level. A matching value of any kind is replaced whole by the
// text "<redacted>"; keys are never removed. Redacting is the library's job:
// sinks receive events already redacted.
//
//   RedactionMatcher matcher({"password", "*token", "user.email"});
//   auto safe = redactMetadata(event.metadata, matcher);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/log_filter.h"
#include "logging/log_value.h"

namespace tessaran {

inline constexpr std::string_view kRedactedText = "<redacted>";

// Each key trimmed of white space and line breaks and lower-cased.
std::vector<std::string> normalizedRedactionKeys(const LogStringSet& keys);

struct RedactionMatcher {
  struct WildcardPattern {
    std::string raw;
    std::vector<std::string> parts;  // raw split at "*", empty pieces dropped
    bool startsWithWildcard = false;
    bool endsWithWildcard = false;

    explicit WildcardPattern(std::string text);
    // First-occurrence matching: "*ab" does not match "abxab".
    bool matches(std::string_view text) const;
  };

  LogStringSet exactKeys;
  std::vector<WildcardPattern> keyPatterns;
  std::vector<std::vector<WildcardPattern>> pathPatterns;
  std::vector<WildcardPattern> pathStringPatterns;

  RedactionMatcher() = default;
  explicit RedactionMatcher(const LogStringSet& keys);

  bool isEmpty() const noexcept {
    return exactKeys.empty() && keyPatterns.empty() && pathPatterns.empty() && pathStringPatterns.empty();
  }

  // `path` ends with `key`. The key is lower-cased, not trimmed.
  bool matches(std::string_view key, const std::vector<std::string>& path) const;
};

// The value with every matching entry below `path` replaced by "<redacted>".
LogValue redactValue(const LogValue& value, const std::vector<std::string>& path, const RedactionMatcher& matcher);

// The object rule applied to a whole metadata map from an empty path.
LogMetadata redactMetadata(const LogMetadata& metadata, const RedactionMatcher& matcher);

}  // namespace tessaran
