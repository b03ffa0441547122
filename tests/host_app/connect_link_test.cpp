/*
 * Pins the exact text of the pairing link that connectLink builds from a scheme, host, port, code,
 * display name and fingerprint. One test gives every part; the other runs a table where parts are
 * cleaned up, left out, or make the whole link nullopt.
 */
#include "host_app/connect_link.h"

#include <gtest/gtest.h>

namespace tessaran {
namespace {

// Plain letters need no percent-encoding, so the expected link can append this text unchanged.
const std::string kFingerprint(64, 'a');

TEST(ConnectLink, CarriesCodeNameAndFingerprint) {
  EXPECT_EQ(connectLink("https", "192.168.1.20", 4280, "123456", "Lab box", kFingerprint),
            "https://192.168.1.20:4280/pair?code=123456&name=Lab%20box&fp=" + kFingerprint);
}

TEST(ConnectLink, NormalisesHostAndCodeAndLeavesOutWhatIsMissing) {
  struct Case {
    const char* name;
    std::string host;
    std::string code;
    std::optional<std::string_view> displayName;
    std::optional<std::string_view> fingerprint;
    // nullopt here means no link at all, as for a code without digits or a host with a slash. An
    // unusable name only loses its own parameter.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"IPv6InBrackets", "fe80::1", "123456", std::nullopt, std::nullopt, "http://[fe80::1]:80/pair?code=123456"},
      {"TrailingDotDropped", "Lab.local.", " 123-456 ", std::nullopt, std::nullopt,
       "http://Lab.local:80/pair?code=123456"},
      {"NameIsUTF8PercentEncoded", "h", "1", "Ana's Mac & co/é", std::nullopt,
       "http://h:80/pair?code=1&name=Ana%27s%20Mac%20%26%20co%2F%C3%A9"},
      {"BlankNameLeftOut", "h", "1", "   ", "", "http://h:80/pair?code=1"},
      {"NameWithLineBreakLeftOut", "h", "1", "evil\nname", std::nullopt, "http://h:80/pair?code=1"},
      {"NoDigitNoLink", "h", "abc", std::nullopt, std::nullopt, std::nullopt},
      {"InvalidHostNoLink", "host/path", "1", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectLink("http", c.host, 80, c.code, c.displayName, c.fingerprint), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessaran
