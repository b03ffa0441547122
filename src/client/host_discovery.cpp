/*
 * Turns the callbacks of several DNS-SD browsers into one stream of host lists. live() makes a
 * Browse, gives each browser handlers bound to it, and ties the browsers' cancellation to the end
 * of the stream. A handler prepares its change from the callback's data and passes it to apply,
 * which posts it to the Browse's strand; there DiscoveryState makes the change and the resulting
 * snapshot is yielded. The handlers share that state, so once browsing has begun it may be touched
 * only on the strand.
 */
#include "client/host_discovery.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <limits>
#include <utility>

#include "base/unicode/unicode.h"
#include "client/app_permissions_client.h"
#include "client/browser_store.h"
#include "client/preview_fixtures.h"
#include "logging/log.h"

namespace tessaran {
namespace {

// Every update is a complete snapshot, so a consumer that falls behind loses
// nothing but intermediate states when the oldest go.
constexpr std::size_t kBufferedUpdates = 64;

// The sort key's form in which byte order is Unicode's canonical order.
std::string orderKey(std::string_view text) { return unicode::canonicallyComposed(text); }

// Built on first use; C++ initialises a function-local static once even when several threads
// arrive together.
const Log& bonjourLog() {
  static const Log log("bonjour");
  return log;
}

// One browse: its state, and where its updates go, both used only on `strand`.
struct Browse {
  Browse(asio::any_io_executor executor, const std::vector<std::string>& domains,
         UpdateStream<HostDiscoveryUpdate>::Producer producer)
      : strand(asio::make_strand(std::move(executor))), state(domains), producer(std::move(producer)) {}

  asio::strand<asio::any_io_executor> strand;
  DiscoveryState state;
  UpdateStream<HostDiscoveryUpdate>::Producer producer;
};

// Applies a change and yields its snapshot in one step on the strand.
template <class Change>
void apply(const std::shared_ptr<Browse>& browse, Change change) {
  // The captured pointer keeps the state and producer alive until the change has run. The lambda
  // is mutable so that a change can move its captured hosts or message into the state.
  asio::post(browse->strand, [browse, change = std::move(change)]() mutable {
    browse->producer.yield(change(browse->state));
  });
}

// Both callbacks hold the Browse and their own copy of the domain, so neither depends on the
// caller's variables after browse returns.
BonjourBrowserHandlers handlersFor(const std::shared_ptr<Browse>& browse, const std::string& domain) {
  BonjourBrowserHandlers handlers;
  handlers.results = [browse, domain](std::vector<BonjourBrowseResult> results) {
    std::vector<DiscoveredHost> hosts;
    hosts.reserve(results.size());
    // Parsing happens in the callback, so the strand receives finished hosts and only has to store
    // and sort them.
    for (const auto& result : results) hosts.push_back(discoveredHost(result.name, result.type, result.domain, result.txt));
    // Taken before hosts is moved into the change, because the log line below still needs the
    // count.
    const std::size_t count = hosts.size();
    apply(browse, [domain, hosts = std::move(hosts)](DiscoveryState& state) mutable {
      return state.setResults(std::move(hosts), domain);
    });
    bonjourLog().info("bonjour results domain=" + domain + " count=" + std::to_string(count));
  };
  handlers.state = [browse, domain](BonjourBrowserState state) {
    // A state without an error gets a default one, so the cases below can format it without a
    // check.
    const BonjourBrowserError error = state.error.value_or(BonjourBrowserError{});
    switch (state.kind) {
      case BonjourBrowserState::Kind::failed: {
        std::string message = discoveryErrorMessage(error, domain);
        bonjourLog().warning("bonjour failed domain=" + domain + " error=" + networkErrorSummary(error) +
                             " message=" + message);
        // The message is moved only after the log line has used it.
        apply(browse, [domain, message = std::move(message)](DiscoveryState& discovery) mutable {
          return discovery.setError(std::move(message), domain);
        });
        break;
      }
      // Waiting is logged but does not count as a failure: the listed hosts and any earlier error
      // stay as they are.
      case BonjourBrowserState::Kind::waiting:
        bonjourLog().info("bonjour waiting domain=" + domain + " error=" + networkErrorSummary(error));
        break;
      case BonjourBrowserState::Kind::ready:
        bonjourLog().info("bonjour ready domain=" + domain);
        // Ready ends an earlier failure but brings no hosts; those arrive through the results
        // callback.
        apply(browse, [domain](DiscoveryState& discovery) { return discovery.clearError(domain); });
        break;
      case BonjourBrowserState::Kind::setup:
      case BonjourBrowserState::Kind::cancelled:
        break;
    }
  };
  return handlers;
}

}  // namespace

// A blocked status gets fixed instructions for the user; every other kind shows the status's own
// message after the prefix.
std::string discoveryErrorMessage(const BonjourBrowserError& error, std::string_view domain) {
  const auto status = localNetworkStatus(error, domain);
  if (status.kind == LocalNetworkPermissionStatus::Kind::blocked) {
    return "Local network access is blocked. Enable Tessaran in Settings → Privacy & Security → Local Network. If "
           "already enabled, reinstall the app to refresh Bonjour permissions.";
  }
  return "Network discovery failed: " + status.message;
}

std::string networkErrorSummary(const BonjourBrowserError& error) {
  return "avahi(" + std::to_string(error.code) + ")";
}

// Domains are normalised before the duplicate check, so two spellings that normalise alike share
// one entry.
DiscoveryState::DiscoveryState(const std::vector<std::string>& domains) {
  for (const auto& domain : domains) {
    std::string normalized = TessaranBonjour::normalizedDomain(domain);
    if (std::find(activeDomains_.begin(), activeDomains_.end(), normalized) == activeDomains_.end()) {
      activeDomains_.push_back(std::move(normalized));
    }
  }
  // The standard domains first, in their own order, so that of several
  // failures the message shown is always that of "local." when it failed.
  const auto rank = [](const std::string& domain) {
    const auto& standard = TessaranBonjour::browseDomains;
    // A domain outside the standard list gets the list's size as its rank: with two standard
    // domains the ranks are 0 and 1, and 2 for all others. The stable sort then leaves those
    // others in the caller's order.
    return static_cast<std::size_t>(std::find(standard.begin(), standard.end(), domain) - standard.begin());
  };
  std::stable_sort(activeDomains_.begin(), activeDomains_.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
}

HostDiscoveryUpdate DiscoveryState::setResults(std::vector<DiscoveredHost> hosts, std::string_view domain) {
  const std::string key = TessaranBonjour::normalizedDomain(domain);
  // Replaces the domain's whole list, so hosts that have gone drop out. Even an empty result
  // clears the error, since the browser did answer.
  resultsByDomain_[key] = std::move(hosts);
  errorsByDomain_.erase(key);
  return snapshot();
}

HostDiscoveryUpdate DiscoveryState::setError(std::string message, std::string_view domain) {
  const std::string key = TessaranBonjour::normalizedDomain(domain);
  // A failed domain's hosts leave the list at once; the subscript creates an empty entry when no
  // results came before.
  resultsByDomain_[key].clear();
  errorsByDomain_[key] = std::move(message);
  return snapshot();
}

HostDiscoveryUpdate DiscoveryState::clearError(std::string_view domain) {
  // Hosts are left alone, and erasing an absent key does nothing, so a snapshot follows even when
  // there was no error.
  errorsByDomain_.erase(TessaranBonjour::normalizedDomain(domain));
  return snapshot();
}

// Gathers the hosts, sorts them, then decides on the message. Results stored under a domain that
// is not active are never listed.
HostDiscoveryUpdate DiscoveryState::snapshot() const {
  HostDiscoveryUpdate update;
  // Domains in a fixed order (see the constructor), so which record of an
  // id survives, and which message shows, does not depend on a map's order.
  for (const auto& domain : activeDomains_) {
    const auto entry = resultsByDomain_.find(domain);
    if (entry == resultsByDomain_.end()) continue;
    for (const auto& host : entry->second) {
      // The first record of an id wins: a host found in both "local." and a later domain keeps its
      // "local." record.
      const bool seen = std::any_of(update.hosts.begin(), update.hosts.end(),
                                    [&](const DiscoveredHost& kept) { return kept.id == host.id; });
      if (!seen) update.hosts.push_back(host);
    }
  }
  // Keys are computed once per host instead of in each comparison. The lower-cased display name,
  // or the service name without one, decides first; the service name with its case kept breaks
  // ties. Two hosts shown as "Studio" with services "b" and "a" are listed "a" first.
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(update.hosts.size());
  std::vector<std::size_t> order(update.hosts.size());
  for (std::size_t index = 0; index < update.hosts.size(); ++index) {
    const auto& host = update.hosts[index];
    keys.emplace_back(orderKey(unicode::lowercased(host.displayName.value_or(host.serviceName))),
                      orderKey(host.serviceName));
    order[index] = index;
  }
  // Indices are sorted instead of the hosts, so that keys stays aligned with update.hosts during
  // the comparisons.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<DiscoveredHost> sorted;
  sorted.reserve(order.size());
  // Each index occurs once in order, so no host is read after it has been moved.
  for (const std::size_t index : order) sorted.push_back(std::move(update.hosts[index]));
  update.hosts = std::move(sorted);

  // The check for no active domains also protects front() below, as the loop would otherwise pass
  // without finding a domain that has not failed.
  if (!update.hosts.empty() || activeDomains_.empty()) return update;
  for (const auto& domain : activeDomains_) {
    // One domain without an error is enough to hold the message back: if the first of two has
    // failed and the second has not reported, the list is empty but no message is set.
    if (!errorsByDomain_.contains(domain)) return update;
  }
  update.errorMessage = errorsByDomain_.at(activeDomains_.front());
  return update;
}

HostDiscoveryClient HostDiscoveryClient::live(asio::any_io_executor executor, std::shared_ptr<BonjourBrowsing> browsing) {
  return {.browse = [executor = std::move(executor), browsing = std::move(browsing)](std::vector<std::string> domains) {
    // Defaults are filled in before the Browse is built, so the state and the browsers work from
    // the same list.
    if (domains.empty()) domains.assign(TessaranBonjour::browseDomains.begin(), TessaranBonjour::browseDomains.end());
    auto [stream, producer] = UpdateStream<HostDiscoveryUpdate>::make(kBufferedUpdates);
    // The producer is copied, not moved, because onTermination is still to be set on it below.
    auto browse = std::make_shared<Browse>(executor, domains, producer);
    auto store = BrowserStore::make(executor);
    for (const auto& domain : domains) {
      // The browser gets the domain as the caller spelled it; DiscoveryState normalises it for its
      // own keys.
      store->add(browsing->browse(TessaranBonjour::serviceType, domain, handlersFor(browse, domain)));
    }
    // The callback holds the store, so the store outlives this call and can still cancel the
    // browsers later.
    producer.onTermination([store] { store->cancelAll(); });
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(stream);
  }};
}

HostDiscoveryClient HostDiscoveryClient::preview() {
  return {.browse = [](std::vector<std::string>) {
    auto [stream, producer] = UpdateStream<HostDiscoveryUpdate>::make(1);
    // Yielded before the consumer has the stream, so it waits in the buffer of one.
    producer.yield(HostDiscoveryUpdate{PreviewFixtures::discoveredHosts(), std::nullopt});
    return std::move(stream);
  }};
}

}  // namespace tessaran
