/*
 * Turns a stored host record into an ordered list of ways to connect. rawCandidates builds one
 * candidate per stored endpoint, or a single fallback; candidates() folds those with the same
 * grouping text into one; orderedCandidates() sorts tailnet and local candidates apart, joins them
 * and moves the last working endpoint to the front. The grouping text decides merging, while the
 * key, with the host as stored, decides order and the match with lastEndpointKey.
 */
#include "client/host_endpoint_selector.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/unicode/unicode.h"
#include "models/address_classification.h"
#include "models/url_host_security.h"

namespace tessaran {
namespace {

using Scheme = HostEndpoint::Scheme;

// The endpoint is moved last because the key, both tailnet flags and the scheme test read it
// first.
HostEndpointCandidate makeCandidate(HostEndpoint endpoint, std::optional<std::string> fingerprint) {
  HostEndpointCandidate candidate;
  candidate.key = endpointKey(endpoint);
  candidate.isTailnet = TailscaleHost::isTailscaleHost(endpoint.host);
  candidate.isTailnetDNS = TailscaleHost::isMagicDNSName(endpoint.host);
  candidate.fingerprint = endpoint.scheme == Scheme::https ? std::move(fingerprint) : std::nullopt;
  candidate.endpoint = std::move(endpoint);
  return candidate;
}

std::vector<HostEndpointCandidate> rawCandidates(const HostEndpointSelector& selector) {
  std::vector<HostEndpointCandidate> raw;
  const HostRef& host = selector.host;
  if (host.endpoints.empty()) {
    const Scheme scheme = selector.credentials.scheme.value_or(Scheme::https);
    raw.push_back(makeCandidate(HostEndpoint{.host = host.host, .port = host.port, .scheme = scheme},
                                selector.credentials.certificateFingerprint));
    return raw;
  }
  raw.reserve(host.endpoints.size());
  for (const auto& stored : host.endpoints) {
    // The endpoint's own fingerprint wins over the one paired with the host.
    auto fingerprint = stored.certificateFingerprint ? stored.certificateFingerprint
                                                     : selector.credentials.certificateFingerprint;
    raw.push_back(makeCandidate(HostEndpoint{.host = stored.host, .port = stored.port, .scheme = stored.scheme},
                                std::move(fingerprint)));
  }
  return raw;
}

// Endpoints that differ only in the letter case of the host or in blanks
// around it reach the same place and share one group.
std::string groupingText(const HostEndpoint& endpoint) {
  const auto normalized = URLHostSecurity::normalizedHost(endpoint.host);
  const std::string host = unicode::lowercased(normalized ? *normalized : endpoint.host);
  return std::string(rawValue(endpoint.scheme)) + "://" + host + ":" + std::to_string(endpoint.port);
}

// An empty fingerprint counts as none.
bool hasFingerprint(const HostEndpointCandidate& candidate) {
  return candidate.fingerprint && !candidate.fingerprint->empty();
}

int tailnetRank(const HostEndpointCandidate& candidate) {
  if (!candidate.isTailnetDNS) return 2;
  return candidate.endpoint.scheme == Scheme::https && candidate.endpoint.port == 443 ? 0 : 1;
}

}  // namespace

std::string endpointKey(const HostEndpoint& endpoint) {
  return std::string(rawValue(endpoint.scheme)) + "://" + endpoint.host + ":" + std::to_string(endpoint.port);
}

std::string baseURLString(const HostEndpoint& endpoint) { return endpointKey(endpoint); }

std::vector<HostEndpointCandidate> HostEndpointSelector::candidates() const {
  const auto& lastKey = host.lastEndpointKey;
  std::vector<HostEndpointCandidate> kept;
  std::map<std::string, std::size_t> groupIndex;
  for (auto& member : rawCandidates(*this)) {
    // For a new group the stored index is the slot the push_back below fills; for a known one
    // try_emplace keeps the earlier index.
    auto [position, isNew] = groupIndex.try_emplace(groupingText(member.endpoint), kept.size());
    if (isNew) {
      kept.push_back(std::move(member));
      continue;
    }
    HostEndpointCandidate& pick = kept[position->second];
    // A member with a fingerprint replaces a pick without one, whichever worked last. Only when
    // both or neither have one does the last working key decide; otherwise the earlier entry
    // stays. A replacement keeps the group's place in the list.
    const bool fingerprintWins = hasFingerprint(member) && !hasFingerprint(pick);
    const bool lastWorkedWins = hasFingerprint(member) == hasFingerprint(pick) && lastKey &&
                                member.key == *lastKey && pick.key != *lastKey;
    if (fingerprintWins || lastWorkedWins) pick = std::move(member);
  }
  return kept;
}

std::vector<HostEndpointCandidate> HostEndpointSelector::orderedCandidates() const {
  std::vector<HostEndpointCandidate> tailnet;
  std::vector<HostEndpointCandidate> local;
  for (auto& candidate : candidates()) (candidate.isTailnet ? tailnet : local).push_back(std::move(candidate));

  // Keys compare byte by byte, which for UTF-8 is code-point order.
  std::sort(tailnet.begin(), tailnet.end(), [](const auto& a, const auto& b) {
    return std::forward_as_tuple(tailnetRank(a), a.key) < std::forward_as_tuple(tailnetRank(b), b.key);
  });
  // Keys start with the scheme and ':' sorts before 's', so local http candidates come before
  // https ones.
  std::sort(local.begin(), local.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

  std::vector<HostEndpointCandidate> ordered = std::move(tailnet);
  ordered.insert(ordered.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));

  if (host.lastEndpointKey) {
    auto last = std::find_if(ordered.begin(), ordered.end(),
                             [&](const auto& candidate) { return candidate.key == *host.lastEndpointKey; });
    // Moves one element and keeps the order of the rest: with C last, A B C D becomes C A B D. A
    // key that matches no candidate leaves the sorted order.
    if (last != ordered.end()) std::rotate(ordered.begin(), last, last + 1);
  }
  return ordered;
}

}  // namespace tessaran
