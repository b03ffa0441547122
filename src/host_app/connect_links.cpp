/*
 * Turns one runtime snapshot into the texts a phone pairs from. linkBasis() is the gate for both:
 * without a basis there is neither a link nor a payload. connectURL() then settles on a single
 * host, with the public scheme and port replacing the listener's for the public Tailscale name,
 * while pairingQRCodePayload() gathers several endpoints in order of preference through
 * EndpointList. Both draw their own candidates from advertisedNetworkInfo(), so neither offers an
 * address that it has filtered out.
 */
#include "host_app/connect_links.h"

#include <set>

#include "base/base64/base64_url.h"
#include "base/unicode/unicode.h"
#include "host_app/connect_link.h"
#include "models/address_classification.h"
#include "models/pairing_input_security.h"
#include "models/url_host_security.h"

namespace tessaran {
namespace {

using Snapshot = HostRuntimeValues::Snapshot;

constexpr std::size_t kMaxEndpoints = 8;

// What every link needs: pairing on, a code with a digit and a listening server.
struct LinkBasis {
  std::string code;
  std::uint16_t port = 0;
  std::string transportScheme;
};

// Checks run in turn and the first that fails ends it. The port and scheme are those of the
// running listener; public overrides are applied later by the callers.
std::optional<LinkBasis> linkBasis(const Snapshot& snapshot) {
  if (!snapshot.pairingEnabled) return std::nullopt;
  auto code = PairingInputSecurity::sanitizePairingCode(snapshot.pairingCode);
  if (!code) return std::nullopt;
  const auto* running = std::get_if<HostRuntimeValues::Running>(&snapshot.serverState);
  if (running == nullptr) return std::nullopt;
  return LinkBasis{std::move(*code), running->port,
                   running->transport == HostRuntimeValues::ServerTransport::https ? "https" : "http"};
}

// Accepts http or https in any letter case and with surrounding blanks, so " HTTPS " gives
// "https". Other text counts as no public scheme, and callers fall back to the listener's.
std::optional<std::string> publicScheme(const Snapshot& snapshot) {
  if (!snapshot.publicScheme) return std::nullopt;
  auto scheme = unicode::lowercased(unicode::trimmed(*snapshot.publicScheme));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return scheme;
}

// Port 0 can't be connected to, so it is treated like an absent one.
std::optional<std::uint16_t> publicPort(const Snapshot& snapshot) {
  if (!snapshot.publicPort || *snapshot.publicPort == 0) return std::nullopt;
  return snapshot.publicPort;
}

// The snapshot's own DNS name must match exactly; failing that, any host recognised as a MagicDNS
// name passes as well.
bool isPublicTailscaleName(const Snapshot& snapshot, std::string_view host) {
  if (snapshot.networkInfo.tailscaleDNSName && *snapshot.networkInfo.tailscaleDNSName == host) return true;
  return TailscaleHost::isMagicDNSName(host);
}

// The pointer leads into the given vector, so it is valid only while that vector lives unchanged.
// Null means no address of that family, which EndpointList::offer() accepts and ignores.
const HostNetworkAddress* firstOfFamily(const std::vector<HostNetworkAddress>& addresses, HostIPFamily family) {
  for (const auto& address : addresses) {
    if (address.family == family) return &address;
  }
  return nullptr;
}

const HostNetworkAddress* firstPreferringIPv4(const std::vector<HostNetworkAddress>& addresses) {
  if (const auto* v4 = firstOfFamily(addresses, HostIPFamily::ipv4)) return v4;
  return firstOfFamily(addresses, HostIPFamily::ipv6);
}

// Collects endpoints without repeats (compared without letter case) and
// never more than the payload may carry.
class EndpointList {
 public:
  void offer(std::string_view scheme, std::string_view hostText, std::uint16_t port) {
    auto host = URLHostSecurity::normalizedHost(hostText);
    if (!host) return;
    // Normalising puts an IPv6 literal in brackets for use in a URL, but the payload carries the
    // bare address: "[fd00::5]" is stored as "fd00::5".
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    // Scheme and port are part of the key, so one host may appear twice, for example at a public
    // port and at the listener's port.
    auto key = unicode::lowercased(scheme) + "://" + unicode::lowercased(*host) + ":" + std::to_string(port);
    // A repeat is dropped and the earlier entry keeps its place, so the order of the offers is the
    // order of preference.
    if (!keys_.insert(std::move(key)).second) return;
    if (endpoints_.size() >= kMaxEndpoints) return;
    endpoints_.push_back({std::string(scheme), std::move(*host), port});
  }
  void offer(std::string_view scheme, const HostNetworkAddress* address, std::uint16_t port) {
    if (address != nullptr) offer(scheme, address->address, port);
  }
  bool empty() const { return endpoints_.empty(); }
  std::vector<PairingEndpointV1> take() { return std::move(endpoints_); }

 private:
  std::set<std::string> keys_;
  std::vector<PairingEndpointV1> endpoints_;
};

}  // namespace

HostNetworkInfo advertisedNetworkInfo(const Snapshot& snapshot) {
  // Passes on whether a usable public port exists, not which one it is.
  return advertisedNetworkInfo(snapshot.networkInfo, snapshot.listenAddress, publicPort(snapshot).has_value());
}

std::optional<std::string> preferredConnectHost(const Snapshot& snapshot) {
  // The MagicDNS name is there only while the listener serves it, directly
  // or (with the public port, which connectURL() then uses) through the proxy.
  const HostNetworkInfo network = advertisedNetworkInfo(snapshot);
  // These views point into `network`, which must therefore stay alive and unchanged until the loop
  // below has finished.
  std::vector<std::string_view> candidates;
  const bool tailscale = snapshot.bindMode != HostNetworkBinding::lanOnly;
  const bool lan = snapshot.bindMode != HostNetworkBinding::tailscaleOnly;
  if (tailscale) {
    if (network.tailscaleDNSName) candidates.push_back(*network.tailscaleDNSName);
    for (const auto& address : network.tailscale) candidates.push_back(address.address);
  }
  if (lan) {
    for (const auto& address : network.lan) candidates.push_back(address.address);
  }
  // These come last and may repeat addresses listed above, which does no harm since the first
  // candidate that normalises wins.
  if (snapshot.bindMode == HostNetworkBinding::all) {
    for (const auto& address : network.all) candidates.push_back(address.address);
  }
  for (auto candidate : candidates) {
    if (auto host = URLHostSecurity::normalizedHost(candidate)) return host;
  }
  return std::nullopt;
}

std::string connectScheme(const Snapshot& snapshot, std::string_view normalizedHost, std::string_view defaultScheme) {
  // The public scheme belongs to the proxy in front of the Tailscale name; a LAN or plain tailnet
  // address is reached directly and keeps the default.
  if (auto scheme = publicScheme(snapshot); scheme && isPublicTailscaleName(snapshot, normalizedHost)) return *scheme;
  return std::string(defaultScheme);
}

std::optional<std::string> connectURL(const Snapshot& snapshot, std::optional<std::string_view> host) {
  auto basis = linkBasis(snapshot);
  if (!basis) return std::nullopt;
  // A given host that doesn't normalise yields no link; it isn't replaced by the preferred one.
  auto chosenHost = host ? URLHostSecurity::normalizedHost(*host) : preferredConnectHost(snapshot);
  if (!chosenHost) return std::nullopt;
  const auto scheme = connectScheme(snapshot, *chosenHost, basis->transportScheme);
  auto port = basis->port;
  // The port follows the same host test as the scheme, but separately: with a public port and no
  // public scheme, the link has the public port and the listener's scheme.
  if (auto publicPortValue = publicPort(snapshot); publicPortValue && isPublicTailscaleName(snapshot, *chosenHost)) {
    port = *publicPortValue;
  }
  return connectLink(scheme, *chosenHost, port, basis->code, snapshot.hostDisplayName, snapshot.serverFingerprint);
}

std::optional<std::string> streamURL(const Snapshot& snapshot) {
  auto link = connectURL(snapshot);
  if (!link) return std::nullopt;
  // "code" is the first item and its value only digits.
  const auto query = link->find("?code=");
  if (query == std::string::npos) return link;
  const auto end = link->find('&', query);
  if (end == std::string::npos) {
    // No item follows the code, so the question mark goes too: "/pair?code=123456" becomes
    // "/pair".
    link->erase(query);
  } else {
    // Removes the item together with the "&" after it and keeps the question mark:
    // "/pair?code=123456&name=Lab" becomes "/pair?name=Lab".
    link->erase(query + 1, end - query);
  }
  return link;
}

std::optional<PairingQRCodePayloadV1> pairingQRCodePayload(const Snapshot& snapshot) {
  auto basis = linkBasis(snapshot);
  if (!basis) return std::nullopt;
  const HostNetworkInfo network = advertisedNetworkInfo(snapshot);
  const auto& transport = basis->transportScheme;
  const auto port = basis->port;
  std::optional<std::string> magicDNSHost;
  if (network.tailscaleDNSName) magicDNSHost = URLHostSecurity::normalizedHost(*network.tailscaleDNSName);

  EndpointList endpoints;
  if (snapshot.bindMode != HostNetworkBinding::lanOnly) {
    const auto publicPortValue = publicPort(snapshot);
    // The proxy's endpoint goes first, and only when it is https. Without a valid public scheme,
    // the listener's own transport decides.
    if (magicDNSHost && publicPortValue && publicScheme(snapshot).value_or(transport) == "https") {
      endpoints.offer("https", *magicDNSHost, *publicPortValue);
    }
    // The name at the listener's own port reaches it only through a tailnet address it accepts.
    if (magicDNSHost && HostNetworkFilter::listenerServesTailnet(snapshot.listenAddress, snapshot.networkInfo.tailscale)) {
      endpoints.offer(transport, *magicDNSHost, port);
    }
    // Both Tailscale families are offered, IPv4 first, whereas the LAN gives a single address
    // below.
    endpoints.offer(transport, firstOfFamily(network.tailscale, HostIPFamily::ipv4), port);
    endpoints.offer(transport, firstOfFamily(network.tailscale, HostIPFamily::ipv6), port);
  }
  if (snapshot.bindMode != HostNetworkBinding::tailscaleOnly) {
    endpoints.offer(transport, firstPreferringIPv4(network.lan), port);
  }
  // A last resort for when the bind mode's own candidates gave nothing; any advertised address is
  // better than an empty payload.
  if (endpoints.empty()) endpoints.offer(transport, firstPreferringIPv4(network.all), port);
  if (endpoints.empty()) return std::nullopt;

  PairingQRCodePayloadV1 payload;
  payload.v = 1;
  payload.hostId = PairingInputSecurity::sanitizeDeviceName(snapshot.hostID);
  payload.hostName = PairingInputSecurity::sanitizeDeviceName(snapshot.hostDisplayName);
  // The code is moved out only now, after the last use of `transport`, which refers into the same
  // basis.
  payload.pairingCode = std::move(basis->code);
  payload.certificateFingerprint = PairingInputSecurity::sanitizeDeviceName(snapshot.serverFingerprint);
  payload.endpoints = endpoints.take();
  return payload;
}

std::optional<std::string> pairingQRCodeURL(const Snapshot& snapshot) {
  auto payload = pairingQRCodePayload(snapshot);
  // If the basis was refused, connectURL() gives nothing as well, so this fallback matters when
  // there is a basis but no endpoint.
  if (!payload) return connectURL(snapshot);
  // base64url needs no escaping inside a query value.
  return "tessaran://pair?payload=" + Base64URL::encode(payload->qrJSONText());
}

}  // namespace tessaran
