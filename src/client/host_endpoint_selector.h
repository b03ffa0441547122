// host_endpoint_selector.h: the ways to reach one paired host, in the order
// to try them.
//
// A HostEndpointSelector is built for each operation from the stored host
// record and the host's credentials. It turns every stored endpoint (or,
// without any, the record's own host and port) into a HostEndpointCandidate
// with the fingerprint an https connection there must present, merges
// endpoints that differ only in the letter case or surrounding blanks of the
// host, and orders them: tailnet candidates first (the tailnet DNS name on
// https 443 at the very front), local ones after, and the endpoint that last
// worked ahead of all.
//
// A candidate's `key` ("https://192.168.1.20:4280", the host as stored)
// names the endpoint in quality records, hot preferences, race observations,
// telemetry and the record's `lastEndpointKey`.
//
// Pure values: no I/O, no clock, no shared state; copy them between threads.
//
//   HostEndpointSelector selector{.host = hostRef, .credentials = credentials};
//   for (const auto& candidate : selector.orderedCandidates()) try(candidate.endpoint);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/host_credentials_store.h"
#include "models/host_endpoint.h"
#include "models/stored_host_endpoint.h"

namespace tessaran {

struct HostEndpointCandidate {
  HostEndpoint endpoint;
  // What a TLS connection here must present; absent for http endpoints.
  std::optional<std::string> fingerprint;
  std::string key;
  // A tailnet DNS name or a tailnet address.
  bool isTailnet = false;
  // A tailnet DNS name (MagicDNS).
  bool isTailnetDNS = false;

  bool operator==(const HostEndpointCandidate&) const = default;
};

struct HostEndpointSelector {
  HostRef host;
  HostCredentials credentials;

  // De-duplicated and ordered; never empty (a record without endpoints gives
  // its fallback candidate).
  std::vector<HostEndpointCandidate> orderedCandidates() const;
  // De-duplicated, in no particular order.
  std::vector<HostEndpointCandidate> candidates() const;
};

// "https://host:port" for logs and messages: the host unchanged, no brackets
// around an IPv6 address, no path. Never a request URL.
std::string baseURLString(const HostEndpoint& endpoint);

// The key of an endpoint: scheme, "://", host as stored, ":", port.
std::string endpointKey(const HostEndpoint& endpoint);

}  // namespace tessaran
