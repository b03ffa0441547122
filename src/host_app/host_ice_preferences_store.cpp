/*
 * Loads, saves and clears the ICE choice across two stores, plain settings in the defaults and
 * secrets in the keychain. A custom list is kept twice: whole in the keychain, and as bare URLs in
 * the defaults, which load() falls back on. load() turns whatever is missing or unreadable into a
 * default, while save() lets a failed secret write through to its caller. What save() keeps
 * depends on the provider, and it removes the secrets that the new choice does not use.
 */
#include "host_app/host_ice_preferences_store.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/unicode/unicode.h"
#include "host_app/settings_defaults.h"
#include "platform/defaults/stored_string.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

std::string trimmedText(std::string_view text) { return std::string(unicode::trimmed(text)); }

// Absent stays absent and blank text becomes absent, so " bob " gives "bob" and "  " gives
// nothing.
std::optional<std::string> trimmedOrAbsent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = trimmedText(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

// Broken JSON or JSON of the wrong shape gives an empty list, never a partial one; load() treats
// that like a list that was not stored.
std::vector<SessionICEServer> decodeServers(std::string_view text) {
  try {
    return json::decode<std::vector<SessionICEServer>>(json::parse(text));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// Looks just at the fields of the chosen provider: a filled custom list does not count while the
// provider is cloudflare.
bool HostICEConfiguration::isConfigured() const {
  switch (provider) {
    case HostICEProvider::none:
      return false;
    case HostICEProvider::cloudflare:
      return !unicode::trimmed(cloudflareTokenId).empty() && !unicode::trimmed(cloudflareAPIToken).empty();
    case HostICEProvider::custom:
      for (const auto& server : customServers) {
        for (const auto& url : server.urls) {
          const std::string lowered = unicode::lowercased(unicode::trimmed(url));
          if (lowered.starts_with("stun:") || lowered.starts_with("turn:") || lowered.starts_with("turns:")) return true;
        }
      }
      return false;
  }
  // Reached only when provider holds a value outside the enum, as each case above returns.
  return false;
}

HostICEPreferencesStore::HostICEPreferencesStore(UserDefaultsBacking& defaults, HostKeychain keychain)
    : defaults_(&defaults), keychain_(std::move(keychain)) {}

HostICEConfiguration HostICEPreferencesStore::load() const {
  HostICEConfiguration configuration;
  const std::string provider = storedString(*defaults_, SettingsKeys::kICEProvider).value_or("none");
  // A stored name that the enum table does not know counts as none instead of failing the load.
  configuration.provider = fromRaw<HostICEProvider>(provider).value_or(HostICEProvider::none);

  // An absent item, a failed read and bytes that are not UTF-8 all come back as nothing, which
  // keeps secret-store errors out of load().
  auto readSecret = [&](std::string_view account) -> std::optional<std::string> {
    try {
      auto bytes = keychain_.read(account);
      if (!bytes) return std::nullopt;
      std::string text(bytes->begin(), bytes->end());
      if (!unicode::isValidUtf8(text)) return std::nullopt;
      return text;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // Read whatever the provider is, so a token left behind shows up here even under none or custom.
  configuration.cloudflareAPIToken = readSecret(kAPITokenAccount).value_or("");

  std::vector<SessionICEServer> publicList;
  if (auto text = storedString(*defaults_, SettingsKeys::kCustomICEServers)) publicList = decodeServers(*text);
  std::vector<SessionICEServer> secretList;
  if (auto text = readSecret(kCustomServersAccount)) secretList = decodeServers(*text);
  // The secret list wins because it carries the credentials. If it is absent, unreadable or empty,
  // the defaults copy stands in: a server saved with a user name then comes back with its URLs
  // alone.
  configuration.customServers = secretList.empty() ? std::move(publicList) : std::move(secretList);

  configuration.cloudflareTokenId = storedString(*defaults_, SettingsKeys::kCloudflareTokenID).value_or("");
  // Zero marks a value that is missing or not an integer. It falls under the same test as stored
  // values below 1, so 0 and -5 become 3600 while 1 stays 1.
  std::int64_t ttl = 0;
  if (auto value = defaults_->object(SettingsKeys::kCloudflareTTLSeconds)) {
    if (auto* number = std::get_if<std::int64_t>(&*value)) ttl = *number;
  }
  configuration.cloudflareTTLSeconds = ttl < 1 ? HostICEConfiguration::kDefaultCloudflareTTLSeconds : ttl;
  return configuration;
}

void HostICEPreferencesStore::save(const HostICEConfiguration& configuration) const {
  // Secrets are written first: a failed write then leaves the previous
  // configuration whole (provider, defaults copy and secrets together), never
  // a new provider over old secrets. Deletes come last and never fail.
  auto removeSecret = [&](std::string_view account) {
    try {
      keychain_.remove(account);
    } catch (const std::exception&) {
      // A secret that cannot be removed now stays behind; the settings are still saved.
    }
  };
  // Unlike removeSecret this lets exceptions out: a failed write leaves save() before
  // storePlainFields has changed the provider.
  auto writeSecret = [&](std::string_view text, std::string_view account) {
    keychain_.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), account);
  };
  auto storePlainFields = [&] {
    defaults_->set(DefaultsValue(std::string(rawValue(configuration.provider))), SettingsKeys::kICEProvider);
    // An empty token id is handed on as absent, not as an empty string.
    storeCloudflareTokenID(*defaults_, configuration.cloudflareTokenId.empty()
                                           ? std::nullopt
                                           : std::optional<std::string>(configuration.cloudflareTokenId));
    defaults_->set(DefaultsValue(configuration.cloudflareTTLSeconds), SettingsKeys::kCloudflareTTLSeconds);
  };
  auto removeCustomLists = [&] {
    storeCustomICEServersJSON(*defaults_, std::nullopt);
    removeSecret(kCustomServersAccount);
  };

  if (configuration.provider == HostICEProvider::cloudflare) {
    // A blank token keeps the one stored before: the settings pane never shows it back.
    const std::string token = trimmedText(configuration.cloudflareAPIToken);
    if (!token.empty()) writeSecret(token, kAPITokenAccount);
    storePlainFields();
    removeCustomLists();
    return;
  }
  std::vector<SessionICEServer> cleaned;
  // For provider none the list stays empty whatever customServers holds, which leads to the last
  // branch.
  if (configuration.provider == HostICEProvider::custom) cleaned = sanitizedServers(configuration.customServers);
  if (!cleaned.empty()) {
    std::vector<SessionICEServer> urlsOnly;
    // User names and credentials are left out, because this copy goes to the defaults store.
    for (const auto& server : cleaned) urlsOnly.push_back({server.urls, std::nullopt, std::nullopt});
    const std::string publicJSON = json::serialize(json::encode(urlsOnly));
    // Both texts are encoded before the first write, so an encoding error leaves both stores as
    // they were.
    const std::string secretJSON = json::serialize(json::encode(cleaned));
    writeSecret(secretJSON, kCustomServersAccount);
    storePlainFields();
    storeCustomICEServersJSON(*defaults_, publicJSON);
    removeSecret(kAPITokenAccount);
    return;
  }
  // Reached by none and by custom without a usable URL. In the second case, say a single server
  // whose URL is "  ", the provider is still stored as "custom", but its lists are removed.
  storePlainFields();
  removeCustomLists();
  removeSecret(kAPITokenAccount);
}

void HostICEPreferencesStore::reset() const {
  // Every step runs whatever failed before it: the factory reset relies on this never throwing.
  auto attempt = [](auto&& step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  };
  attempt([&] { defaults_->set(DefaultsValue(std::string("none")), SettingsKeys::kICEProvider); });
  attempt([&] { storeCloudflareTokenID(*defaults_, std::nullopt); });
  // Written out although load() would also give 3600 for a missing key.
  attempt([&] {
    defaults_->set(DefaultsValue(HostICEConfiguration::kDefaultCloudflareTTLSeconds), SettingsKeys::kCloudflareTTLSeconds);
  });
  attempt([&] { storeCustomICEServersJSON(*defaults_, std::nullopt); });
  attempt([&] { keychain_.remove(kAPITokenAccount); });
  attempt([&] { keychain_.remove(kCustomServersAccount); });
}

// Keeps the order of servers and URLs, and duplicates too. A server with URLs " stun:a " and ""
// and user name " " becomes one with the URL "stun:a" and no user name.
std::vector<SessionICEServer> HostICEPreferencesStore::sanitizedServers(const std::vector<SessionICEServer>& servers) {
  std::vector<SessionICEServer> cleaned;
  for (const auto& server : servers) {
    SessionICEServer kept;
    for (const auto& url : server.urls) {
      std::string value = trimmedText(url);
      if (!value.empty()) kept.urls.push_back(std::move(value));
    }
    // A server without a URL is dropped here together with its user name and credential.
    if (kept.urls.empty()) continue;
    kept.username = trimmedOrAbsent(server.username);
    kept.credential = trimmedOrAbsent(server.credential);
    cleaned.push_back(std::move(kept));
  }
  return cleaned;
}

}  // namespace tessaran
