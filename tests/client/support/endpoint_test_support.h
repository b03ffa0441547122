// endpoint_test_support.h: the candidates and byte strings that the client's
// endpoint and store tests build their cases from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/host_endpoint_selector.h"

namespace tessaran::testing {

// An https candidate on the host's usual port, keyed as the client keys it.
inline HostEndpointCandidate candidate(std::string host) {
  HostEndpoint endpoint{std::move(host), 4280, HostEndpoint::Scheme::https};
  return HostEndpointCandidate{.endpoint = endpoint, .key = endpointKey(endpoint)};
}

inline std::vector<std::string> keysOf(const std::vector<HostEndpointCandidate>& candidates) {
  std::vector<std::string> keys;
  for (const auto& each : candidates) keys.push_back(each.key);
  return keys;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tessaran::testing
