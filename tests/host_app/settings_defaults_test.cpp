/*
 * Checks how the Tailscale serve port and switch are read from user defaults, what registration
 * adds behind stored values, and when two text writers drop their key. The tests build their own
 * in-memory stores, so no setting carries over from one to the next.
 */
#include "host_app/settings_defaults.h"

#include <gtest/gtest.h>

#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

TEST(SettingsDefaults, ServePortReadsOnlyWholeNumbersInRange) {
  struct Case {
    const char* name;
    std::optional<DefaultsValue> stored;
    std::uint16_t expected;
  } cases[] = {
      {"nothing", std::nullopt, 443},
      {"0", DefaultsValue(std::int64_t{0}), 443},
      {"-5", DefaultsValue(std::int64_t{-5}), 443},
      {"70000", DefaultsValue(std::int64_t{70000}), 443},
      {"65536", DefaultsValue(std::int64_t{65536}), 443},
      {"text 8443", DefaultsValue(std::string("8443")), 443},
      {"real", DefaultsValue(8443.5), 443},
      {"65535", DefaultsValue(std::int64_t{65535}), 65535},
      {"1", DefaultsValue(std::int64_t{1}), 1},
  };
  // Both rounds expect the same results: the reader falls back to 443 by itself, and registration
  // does not change how a bad stored value is handled.
  for (bool registered : {false, true}) {
    for (const auto& item : cases) {
      InMemoryUserDefaults defaults;
      if (registered) registerSettingsDefaults(defaults);
      defaults.set(item.stored, SettingsKeys::kTailscaleServePort);
      EXPECT_EQ(tailscaleServePortSetting(defaults), item.expected) << item.name;
    }
  }
}

TEST(SettingsDefaults, ServeSwitchAndRegisteredValues) {
  InMemoryUserDefaults defaults;
  EXPECT_TRUE(tailscaleServeEnabledSetting(defaults));
  registerSettingsDefaults(defaults);
  EXPECT_TRUE(tailscaleServeEnabledSetting(defaults));
  EXPECT_EQ(defaults.object(SettingsKeys::kICESetupBannerDismissed), DefaultsValue(false));
  EXPECT_EQ(defaults.object(SettingsKeys::kICEProvider), DefaultsValue(std::string("none")));
  EXPECT_EQ(defaults.object(SettingsKeys::kCloudflareTTLSeconds), DefaultsValue(std::int64_t{3600}));
  // Registered values answer object() above, yet they do not count as stored.
  EXPECT_TRUE(defaults.storedKeys().empty());
  // The switch also reads numbers and text: 0 and "NO" turn it off, 2 and "yes" turn it on.
  for (auto [value, enabled] : std::vector<std::pair<DefaultsValue, bool>>{
           {false, false}, {std::int64_t{0}, false}, {std::string("NO"), false}, {std::string("yes"), true}, {std::int64_t{2}, true}}) {
    defaults.set(value, SettingsKeys::kTailscaleServeEnabled);
    EXPECT_EQ(tailscaleServeEnabledSetting(defaults), enabled);
  }
}

TEST(SettingsDefaults, TextWritersRemoveTheKeyForNothingOrEmpty) {
  InMemoryUserDefaults defaults;
  using Writer = void (*)(UserDefaultsBacking&, const std::optional<std::string>&);
  for (auto [write, key] : std::vector<std::pair<Writer, std::string_view>>{
           {storeCloudflareTokenID, SettingsKeys::kCloudflareTokenID},
           {storeCustomICEServersJSON, SettingsKeys::kCustomICEServers}}) {
    // A single space is not empty, so it is stored untrimmed.
    write(defaults, " ");
    EXPECT_EQ(defaults.object(key), DefaultsValue(std::string(" ")));
    write(defaults, "");
    EXPECT_EQ(defaults.object(key), std::nullopt);
    // Stores a value again first, since the empty write has already removed the key and nullopt
    // would have nothing to remove.
    write(defaults, "x");
    write(defaults, std::nullopt);
    EXPECT_EQ(defaults.object(key), std::nullopt);
  }
}

}  // namespace
}  // namespace tessaran
