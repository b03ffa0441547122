/*
 * Builds stored endpoints from pairing data or JSON, and derives a text key and a hash from them.
 * The scheme is the one field that gets interpreted, by schemeFromPairingText for pairing text and
 * by the enum's own reader for JSON. Equality, JSON and the hash cover the same four fields, while
 * endpointKey leaves the fingerprint out, so two unequal endpoints can share a key.
 */
#include "models/stored_host_endpoint.h"

#include <functional>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "models/hash_combine.h"

namespace tessaran {

std::string StoredHostEndpoint::endpointKey() const {
  return std::string(rawValue(scheme)) + "://" + host + ":" + std::to_string(port);
}

StoredHostEndpoint StoredHostEndpoint::fromPairingEndpoint(const PairingEndpointV1& pairingEndpoint,
                                                           std::optional<std::string> certificateFingerprint) {
  return StoredHostEndpoint{.host = pairingEndpoint.host,
                            .port = pairingEndpoint.port,
                            .scheme = schemeFromPairingText(pairingEndpoint.scheme),
                            .certificateFingerprint = std::move(certificateFingerprint)};
}

HostEndpoint::Scheme StoredHostEndpoint::schemeFromPairingText(std::string_view scheme) {
  // No non-ASCII letter lower-cases to an ASCII "h", "t" or "p", so an ASCII
  // comparison decides exactly what full case mapping would.
  constexpr std::string_view http = "http";
  // "https" has five bytes and leaves here, as do "" and "http " with a trailing space. Past this
  // check one index is valid for both texts.
  if (scheme.size() != http.size()) return HostEndpoint::Scheme::https;
  for (std::size_t i = 0; i < http.size(); ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != http[i]) return HostEndpoint::Scheme::https;
  }
  return HostEndpoint::Scheme::http;
}

StoredHostEndpoint StoredHostEndpoint::decode(const json::JsonReader& r) {
  StoredHostEndpoint endpoint;
  endpoint.host = r.get<std::string>("host");
  endpoint.port = r.get<std::int64_t>("port");
  endpoint.scheme = r.get<HostEndpoint::Scheme>("scheme");
  endpoint.certificateFingerprint = r.optional<std::string>("certificateFingerprint");
  return endpoint;
}

void StoredHostEndpoint::encode(json::JsonWriter& w) const {
  w.set("host", host);
  w.set("port", port);
  w.set("scheme", scheme);
  w.set("certificateFingerprint", certificateFingerprint);
}

HostEndpoint HostRef::defaultEndpoint() const {
  return HostEndpoint{.host = host, .port = port, .scheme = HostEndpoint::Scheme::https};
}

}  // namespace tessaran

// Mixes exactly the fields that the defaulted operator== compares, so equal endpoints hash alike.
// A new member joins operator== by itself but has to be added here by hand.
std::size_t std::hash<tessaran::StoredHostEndpoint>::operator()(
    const tessaran::StoredHostEndpoint& endpoint) const noexcept {
  using tessaran::hashCombine;
  std::size_t seed = 0;
  hashCombine(seed, endpoint.host);
  hashCombine(seed, endpoint.port);
  hashCombine(seed, tessaran::rawValue(endpoint.scheme));
  hashCombine(seed, endpoint.certificateFingerprint);
  return seed;
}
