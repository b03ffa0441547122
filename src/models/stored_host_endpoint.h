// stored_host_endpoint.h: how the client remembers the addresses of a host it
// has paired with.
//
// StoredHostEndpoint is one address (scheme, host, port) with the TLS
// certificate fingerprint expected there; a saved host keeps a list of them as
// JSON. HostRef is a plain snapshot of one saved host, which the client's
// connection and API layers take as "the host to talk to"; each stored
// endpoint becomes one connection candidate named by its `endpointKey()`.
// Values only; copy them freely between threads.
//
//   StoredHostEndpoint endpoint{.host = "::1", .port = 4280, .scheme = HostEndpoint::Scheme::http};
//   endpoint.endpointKey() == "http://::1:4280"   // no brackets, nothing normalised
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.h"
#include "models/host_endpoint.h"
#include "models/pairing_qr_payload.h"

namespace tessaran {

struct StoredHostEndpoint {
  // Kept exactly as given: no case change, no brackets added or removed.
  std::string host;
  std::int64_t port = 0;
  HostEndpoint::Scheme scheme = HostEndpoint::Scheme::https;
  std::optional<std::string> certificateFingerprint;

  // scheme + "://" + host + ":" + port, with nothing normalised (no
  // lower-casing, no IPv6 brackets, default ports kept).
  std::string endpointKey() const;

  // An endpoint of the pairing QR payload with the fingerprint to expect
  // there. The payload's scheme is free text: only "http" in any letter case
  // means plain HTTP; anything else, even an empty text, is HTTPS.
  static StoredHostEndpoint fromPairingEndpoint(const PairingEndpointV1& pairingEndpoint,
                                                std::optional<std::string> certificateFingerprint);
  static HostEndpoint::Scheme schemeFromPairingText(std::string_view scheme);

  bool operator==(const StoredHostEndpoint&) const = default;
  static StoredHostEndpoint decode(const json::JsonReader& reader);
  void encode(json::JsonWriter& writer) const;
};

struct HostRef {
  // The saved host's id; also the value's identity in lists.
  std::string id;
  std::string displayName;
  std::string host;
  std::int64_t port = 0;
  // In stored order; order matters for equality.
  std::vector<StoredHostEndpoint> endpoints;
  // An endpoint key; connection management tries the candidate with this key first.
  std::optional<std::string> lastEndpointKey;

  // The host's own address over HTTPS, whatever the stored endpoints say.
  HostEndpoint defaultEndpoint() const;

  bool operator==(const HostRef&) const = default;
};

}  // namespace tessaran

template <>
struct std::hash<tessaran::StoredHostEndpoint> {
  std::size_t operator()(const tessaran::StoredHostEndpoint& endpoint) const noexcept;
};
