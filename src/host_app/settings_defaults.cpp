/*
 * Reads and writes single settings in the defaults store. The getters carry their own fallbacks,
 * so they answer correctly even before registerSettingsDefaults() has run, and the writers turn a
 * missing or empty text into the removal of the key.
 */
#include "host_app/settings_defaults.h"

#include <cstdlib>

#include "base/unicode/unicode.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

constexpr std::uint16_t kDefaultServePort = 443;

// Accepts whichever type was stored. Text is trimmed and lowercased first, so " Yes " is true;
// other text counts by its leading number, so "2x" is true, while "on" parses as 0 and is false.
bool booleanValue(const DefaultsValue& value) {
  if (auto* flag = std::get_if<bool>(&value)) return *flag;
  if (auto* number = std::get_if<std::int64_t>(&value)) return *number != 0;
  if (auto* real = std::get_if<double>(&value)) return *real != 0;
  const std::string text = unicode::asciiLowercased(unicode::trimmed(std::get<std::string>(value)));
  if (text == "true" || text == "yes") return true;
  return std::strtoll(text.c_str(), nullptr, 10) != 0;
}

void storeTextOrRemove(UserDefaultsBacking& defaults, std::string_view key, const std::optional<std::string>& text) {
  if (text && !text->empty()) {
    defaults.set(DefaultsValue(*text), key);
  } else {
    defaults.removeObject(key);
  }
}

}  // namespace

void registerSettingsDefaults(UserDefaultsBacking& defaults) {
  // The numbers are given as std::int64_t because tailscaleServePortSetting() accepts no other
  // type for the port.
  defaults.registerDefaults({
      {std::string(SettingsKeys::kTailscaleServeEnabled), true},
      {std::string(SettingsKeys::kTailscaleServePort), std::int64_t{kDefaultServePort}},
      {std::string(SettingsKeys::kICEProvider), std::string("none")},
      {std::string(SettingsKeys::kCloudflareTTLSeconds), std::int64_t{3600}},
      {std::string(SettingsKeys::kICESetupBannerDismissed), false},
  });
}

bool tailscaleServeEnabledSetting(const UserDefaultsBacking& defaults) {
  auto value = defaults.object(SettingsKeys::kTailscaleServeEnabled);
  return value ? booleanValue(*value) : true;
}

std::uint16_t tailscaleServePortSetting(const UserDefaultsBacking& defaults) {
  auto value = defaults.object(SettingsKeys::kTailscaleServePort);
  if (!value) return kDefaultServePort;
  auto* number = std::get_if<std::int64_t>(&*value);
  // The range is checked before the narrowing cast, which would turn 65536 into 0. Unlike the
  // switch above, the port is not converted from text: a stored "8443" gives 443.
  if (number == nullptr || *number < 1 || *number > 65535) return kDefaultServePort;
  return static_cast<std::uint16_t>(*number);
}

void storeCloudflareTokenID(UserDefaultsBacking& defaults, const std::optional<std::string>& tokenID) {
  storeTextOrRemove(defaults, SettingsKeys::kCloudflareTokenID, tokenID);
}

void storeCustomICEServersJSON(UserDefaultsBacking& defaults, const std::optional<std::string>& json) {
  storeTextOrRemove(defaults, SettingsKeys::kCustomICEServers, json);
}

}  // namespace tessaran
