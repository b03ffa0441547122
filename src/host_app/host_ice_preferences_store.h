// host_ice_preferences_store.h: the owner's choice of ICE servers, stored
// across launches.
//
// HostICEConfiguration is the choice: no servers, Cloudflare TURN credentials
// minted with the owner's token id and API token, or a custom list of
// STUN/TURN servers. HostICEPreferencesStore keeps it: the provider, the token
// id, the TTL and the custom URLs (without user names and credentials) in the
// defaults store; the API token and the whole custom list (credentials
// included) in the secret store, service "com.tessaran.host-ice-credentials",
// accounts "cloudflare.apiToken" and "custom.iceServers". The store holds no
// state: every operation goes straight to both stores, so a save is seen by
// the next load on any thread. load() and reset() never fail; save() passes
// on the error of the step that failed (a secret-store write or a JSON
// encoding), keeping what the steps before it wrote.
//
//   HostICEPreferencesStore store(*FileUserDefaults::standard(), HostKeychain(kService, secrets));
//   HostICEConfiguration configuration = store.load();
//   if (configuration.isConfigured()) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/raw_enum.h"
#include "host_core/host_keychain.h"
#include "models/session_messages.h"

namespace tessaran {

class UserDefaultsBacking;

enum class HostICEProvider {
  none,
  cloudflare,
  custom,
};

template <>
struct RawEnumTable<HostICEProvider> {
  static constexpr std::array entries{
      RawCase{HostICEProvider::none, "none"},
      RawCase{HostICEProvider::cloudflare, "cloudflare"},
      RawCase{HostICEProvider::custom, "custom"},
  };
};

struct HostICEConfiguration {
  static constexpr std::int64_t kDefaultCloudflareTTLSeconds = 3600;

  HostICEProvider provider = HostICEProvider::none;
  std::string cloudflareTokenId;
  std::string cloudflareAPIToken;  // a secret: never logged or shown
  std::int64_t cloudflareTTLSeconds = kDefaultCloudflareTTLSeconds;
  std::vector<SessionICEServer> customServers;

  bool operator==(const HostICEConfiguration&) const = default;

  // Provider none, empty texts, TTL 3600, no servers.
  static HostICEConfiguration empty() { return {}; }

  // Whether this configuration can yield ICE servers: cloudflare with a token
  // id and an API token (both trimmed), or custom with some URL that starts
  // with "stun:", "turn:" or "turns:" (trimmed, any letter case).
  bool isConfigured() const;
};

class HostICEPreferencesStore {
 public:
  static constexpr std::string_view kKeychainService = "com.tessaran.host-ice-credentials";
  static constexpr std::string_view kAPITokenAccount = "cloudflare.apiToken";
  static constexpr std::string_view kCustomServersAccount = "custom.iceServers";

  // Both stores must outlive the value.
  HostICEPreferencesStore(UserDefaultsBacking& defaults, HostKeychain keychain);

  HostICEConfiguration load() const;
  void save(const HostICEConfiguration& configuration) const;
  // Provider none and TTL 3600 written, every other key and both secrets removed.
  void reset() const;
  bool isConfigured() const { return load().isConfigured(); }

  // Trimmed URLs without the empty ones; servers left without a URL are
  // dropped; blank user names and credentials become absent. URLs are not
  // judged here: the resolution does that.
  static std::vector<SessionICEServer> sanitizedServers(const std::vector<SessionICEServer>& servers);

 private:
  UserDefaultsBacking* defaults_;
  HostKeychain keychain_;
};

}  // namespace tessaran
