/*
 * Checks which metadata values get replaced by the redaction marker. RedactionMatcher takes the
 * configured keys and decides by an entry's key and its path from the top level; redactMetadata
 * walks nested objects and arrays and asks it for each entry. Keys come as plain names, as names
 * with "*", or as dotted paths. Matching tables test the decision alone, the other tests the
 * rewritten metadata.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log_redaction.h"

namespace tessaran {
namespace {

const LogValue kRedacted{"<redacted>"};

LogMetadata redacted(const LogMetadata& metadata, const LogStringSet& keys) {
  return redactMetadata(metadata, RedactionMatcher(keys));
}

// A plain key matches at any depth and in any letter case. The event key " Password" keeps its
// space and so does not equal "password", although spaces around configured keys are removed.
TEST(RedactionMatcher, StandardKeysHideAtEveryDepthButKeysAreNotTrimmed) {
  LogMetadata metadata{
      {"Password", "hunter2"},
      {" Password", "kept"},
      {"nested", LogValue::object({{"deeper", LogValue::object({{"TOKEN", "t"}, {"ok", 1}})}})},
      {"authorization", LogValue::object({{"scheme", "bearer"}})},
  };
  auto result = redacted(metadata, {"password", "token", "authorization"});
  EXPECT_EQ(result.at("Password"), kRedacted);
  EXPECT_EQ(result.at(" Password"), LogValue("kept"));
  EXPECT_EQ(result.at("nested"),
            LogValue::object({{"deeper", LogValue::object({{"TOKEN", kRedacted}, {"ok", 1}})}}));
  EXPECT_EQ(result.at("authorization"), kRedacted);  // an object value is replaced whole
  // Hidden entries stay in place with a new value, so readers can still see that the key was
  // there.
  EXPECT_EQ(result.size(), metadata.size());
}

// Text after a "*" is searched once, at its first occurrence. For "*token" and "token_token" that
// is position 0, which does not end the key, so there is no match even though a later occurrence
// would fit. "*ab" against "abxab" fails the same way.
TEST(RedactionMatcher, WildcardKeysUseTheFirstOccurrence) {
  struct Case {
    const char* pattern;
    const char* key;
    bool hidden;
  } cases[] = {
      {"*token", "accessToken", true},   {"*token", "refresh_token", true}, {"*token", "token_id", false},
      {"*token", "token_token", false},  {"auth*", "authorization", true},  {"ab*", "xab", false},
      {"*ab", "abxab", false},           {"a*c", "abc", true},              {"a*c", "abcx", false},
      {"**", "anything", false},         {"**", "**", true},                {"*a*", "cat", true},
  };
  for (const auto& c : cases) {
    RedactionMatcher matcher(LogStringSet{c.pattern});
    // The path has the key as its only segment, as for a top-level entry.
    EXPECT_EQ(matcher.matches(c.key, {c.key}), c.hidden) << c.pattern << " vs " << c.key;
  }
}

// The object under "b" is replaced as a whole, so nothing of its inner "c" remains.
TEST(RedactionMatcher, StarAloneHidesEveryTopLevelEntry) {
  auto result = redacted({{"a", 1}, {"b", LogValue::object({{"c", 2}})}}, {"*"});
  EXPECT_EQ(result, (LogMetadata{{"a", kRedacted}, {"b", kRedacted}}));
}

// A dotted key is compared with the whole path, so "user.password" misses a lone "password" or one
// under "account". A "*" segment needs something to stand for: "user.*" does not match "user"
// itself, nor "*.secret" a top-level "secret".
TEST(RedactionMatcher, PathKeysMatchFromTheTopLevel) {
  struct Case {
    const char* key;
    std::vector<std::string> path;
    bool hidden;
  } cases[] = {
      {"user.password", {"user", "password"}, true},
      {"user.password", {"password"}, false},
      {"user.password", {"account", "password"}, false},
      {"USER.Password", {"User", "PASSWORD"}, true},
      {"user.*", {"user", "email"}, true},
      {"user.*", {"user"}, false},
      {"user.*", {"user", "a", "b"}, true},        // a trailing "*" covers one or more segments
      {"*.secret", {"a", "secret"}, true},
      {"*.secret", {"a", "b", "secret"}, true},
      {"*.secret", {"secret"}, false},
      {"a.*.c", {"a", "x", "c"}, true},
      {"a.*.c", {"a", "x", "y", "c"}, true},     // the path text "a.x.y.c" matches, "*" spans dots there
      {"a.*.c", {"a", "c"}, false},
      {"...", {"a"}, false},
      {"...", {"", "", "", ""}, true},            // the path text of four empty keys is "..."
  };
  for (const auto& c : cases) {
    RedactionMatcher matcher(LogStringSet{c.key});
    // The key argument is the last path segment, the same pair a nested entry would present.
    EXPECT_EQ(matcher.matches(c.path.back(), c.path), c.hidden) << c.key << " vs " << ::testing::PrintToString(c.path);
  }
}

TEST(RedactionMatcher, ChildrenBelowAPathWildcardAreReplacedOneByOne) {
  // "user" itself does not match, so its object is kept and entered, and each child is replaced.
  // The top-level "email" has the path "email", not "user.email", and stays readable.
  auto result = redacted({{"user", LogValue::object({{"email", "e"}, {"name", "n"}})}, {"email", "top"}}, {"user.*"});
  EXPECT_EQ(result.at("user"), LogValue::object({{"email", kRedacted}, {"name", kRedacted}}));
  EXPECT_EQ(result.at("email"), LogValue("top"));
}

TEST(RedactionMatcher, ArrayElementsUseThePathOfTheirKey) {
  // Array positions add no path segment: the token in the first element has the path
  // "items.token", so the plain and the dotted key give the same result.
  LogMetadata metadata{{"items", LogValue::array({LogValue::object({{"token", "t1"}, {"id", 1}})})}};
  auto expected = LogMetadata{{"items", LogValue::array({LogValue::object({{"token", kRedacted}, {"id", 1}})})}};
  EXPECT_EQ(redacted(metadata, {"token"}), expected);
  EXPECT_EQ(redacted(metadata, {"items.token"}), expected);
}

TEST(RedactionMatcher, EmptyAndBlankKeysMatchNothing) {
  // Each of these is empty once trimmed and is dropped. Otherwise a blank line in a key list could
  // act as a rule.
  RedactionMatcher matcher(LogStringSet{"", "   ", "\n"});
  EXPECT_TRUE(matcher.isEmpty());
  // Trimming and lower-casing happen here, while the underscore inside the key is kept.
  EXPECT_EQ(normalizedRedactionKeys({"  Api_Key\n"}), std::vector<std::string>{"api_key"});
}

}  // namespace
}  // namespace tessaran
