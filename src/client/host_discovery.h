// host_discovery.h: finding hosts on the client's networks by browsing for
// "_tessaran._tcp" in DNS-SD domains.
//
// HostDiscoveryClient::browse(domains) starts one browser per domain (no
// domains: TessaranBonjour::browseDomains) and returns a stream of complete
// snapshots: every host of every domain, parsed from its TXT record,
// de-duplicated by id and sorted by name, with a message for the user only
// when every domain failed and nothing is listed. The stream ends when its
// consumer stops reading, which cancels every browser of the call.
//
// The browse's DiscoveryState lives on a strand of its own; every change and
// the yield of the snapshot it gives run there together, so updates arrive
// in the order of the changes. Parsing and the messages are pure functions.
//
//   auto updates = dependencies.hostDiscovery().browse({"local."});
//   while (auto update = co_await updates.next()) show(update->hosts, update->errorMessage);
#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/discovered_host.h"
#include "client/update_stream.h"
#include "models/bonjour.h"
#include "platform/bonjour/bonjour_browser.h"

namespace tessaran {

// The user's message for a failed browser of `domain` (as passed to browse).
std::string discoveryErrorMessage(const BonjourBrowserError& error, std::string_view domain);

// A browser error for log lines: "avahi(" + code + ")".
std::string networkErrorSummary(const BonjourBrowserError& error);

// The hosts and errors of one browse, per normalised domain. Not locked: the
// browse owns it on its strand.
class DiscoveryState {
 public:
  explicit DiscoveryState(const std::vector<std::string>& domains);

  HostDiscoveryUpdate setResults(std::vector<DiscoveredHost> hosts, std::string_view domain);
  HostDiscoveryUpdate setError(std::string message, std::string_view domain);
  HostDiscoveryUpdate clearError(std::string_view domain);
  HostDiscoveryUpdate snapshot() const;

 private:
  // Normalised and unique: "local.", "tessaran.internal.", then others in the order given.
  std::vector<std::string> activeDomains_;
  std::map<std::string, std::vector<DiscoveredHost>> resultsByDomain_;
  std::map<std::string, std::string> errorsByDomain_;
};

struct HostDiscoveryClient {
  // Callable from any thread.
  std::function<UpdateStream<HostDiscoveryUpdate>(std::vector<std::string> domains)> browse;

  // Browses with `browsing` (the Avahi browsers in the running client).
  static HostDiscoveryClient live(asio::any_io_executor executor, std::shared_ptr<BonjourBrowsing> browsing);
  // One update with the preview fixtures' two discovered hosts, then nothing.
  static HostDiscoveryClient preview();
};

}  // namespace tessaran
