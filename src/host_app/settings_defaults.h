// settings_defaults.h: the host's settings that have defaults, and the
// accessors other components read and write single settings through.
//
// registerSettingsDefaults() puts the five registered values into the
// defaults store's registration domain (memory only) once per launch, before
// anything reads a key: the Tailscale serve switch (true) and port (443), the
// ICE provider ("none"), the Cloudflare TTL (3600) and the ICE set-up
// banner's flag (false). The accessors give the same answers without the
// registration. Every key begins with "tessaran.", so the factory reset
// removes them all. Plain synchronous store calls; any thread.
//
//   registerSettingsDefaults(*FileUserDefaults::standard());
//   std::uint16_t port = tailscaleServePortSetting(defaults);   // 443 unless 1…65535 is stored
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaran {

class UserDefaultsBacking;

namespace SettingsKeys {
inline constexpr std::string_view kTailscaleServeEnabled = "tessaran.host.tailscaleServeEnabled";
inline constexpr std::string_view kTailscaleServePort = "tessaran.host.tailscaleServePort";
inline constexpr std::string_view kICEProvider = "tessaran.host.iceProvider";
inline constexpr std::string_view kCloudflareTTLSeconds = "tessaran.host.cloudflare.ttlSeconds";
inline constexpr std::string_view kICESetupBannerDismissed = "tessaran.host.iceSetupBannerDismissed";
inline constexpr std::string_view kCloudflareTokenID = "tessaran.host.cloudflare.tokenId";
inline constexpr std::string_view kCustomICEServers = "tessaran.host.customICEServers";
}  // namespace SettingsKeys

void registerSettingsDefaults(UserDefaultsBacking& defaults);

// The value read as a Boolean (numbers: not zero; texts: "true"/"yes" or a
// non-zero number); true when the key has no value at all.
bool tailscaleServeEnabledSetting(const UserDefaultsBacking& defaults);
// A stored whole number from 1 to 65535; otherwise 443.
std::uint16_t tailscaleServePortSetting(const UserDefaultsBacking& defaults);

// A present, non-empty text is stored unchanged; anything else removes the key.
void storeCloudflareTokenID(UserDefaultsBacking& defaults, const std::optional<std::string>& tokenID);
void storeCustomICEServersJSON(UserDefaultsBacking& defaults, const std::optional<std::string>& json);

}  // namespace tessaran
