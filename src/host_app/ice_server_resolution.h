// ice_server_resolution.h: the ICE servers every new streaming session is
// given, from the owner's stored choice.
//
// resolveICEServers() loads the configuration and gives: nothing for
// provider none; the cleaned custom list; or, for Cloudflare, credentials
// minted with the stored token id and API token (TTL clamped to 60…86400 s).
// It never fails: invalid settings, an unreachable service, a refusal or an
// undecodable answer all give an empty list, without a log line (the
// settings' own Cloudflare test reports such problems).
//
// The clean-up is shared by custom lists and Cloudflare answers: only
// stun:/turn:/turns: URLs without fragments, blanks or control characters,
// each as a server of its own, no URL twice (ignoring letter case), at most
// 8; blank or over-long user names and credentials are dropped, not cut.
//
//   ICEServerResolver resolver{store, CloudflareTurnSettings::fromEnvironment(currentEnvironment())};
//   collaborators.iceServers = co_await resolveICEServers(resolver, blocking.get_executor());
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_app/cloudflare_turn_credentials.h"
#include "host_app/host_ice_preferences_store.h"
#include "models/session_messages.h"

namespace tessaran {

inline constexpr std::size_t kMaxResolvedICEServers = 8;
inline constexpr std::int64_t kMinCloudflareTTLSeconds = 60;
inline constexpr std::int64_t kMaxCloudflareTTLSeconds = 86400;

// The text unchanged when it is an acceptable STUN or TURN URL, else nothing.
std::optional<std::string> sanitizedICEURL(std::string_view url);
std::vector<SessionICEServer> sanitizedICEServers(const std::vector<SessionICEServer>& servers);
// Every URL in order, without repeats ignoring letter case, at most 8.
std::vector<std::string> iceServerURLs(const std::vector<SessionICEServer>& servers);

struct ICEServerResolver {
  HostICEPreferencesStore store;
  CloudflareTurnSettings cloudflare;

  // Blocks while Cloudflare answers; call it where blocking is allowed.
  std::vector<SessionICEServer> resolve() const;
};

// resolve() on `blocking`; the caller resumes on its own executor.
asio::awaitable<std::vector<SessionICEServer>> resolveICEServers(ICEServerResolver resolver,
                                                                 asio::any_io_executor blocking);

}  // namespace tessaran
