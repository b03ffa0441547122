/*
 * Follows Bonjour services from their TXT records to the host list a client shows. discoveredHost
 * turns one service into a DiscoveredHost, DiscoveryState merges the results and errors of several
 * domains into one HostDiscoveryUpdate, and the live client feeds such updates into a stream from
 * one browser per domain. A fake browsing object stands in for the network: tests emit states,
 * results and failures by hand, then read the stream through take on the shared test context.
 * BrowserStore is tested separately for cancelling the browsers it holds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/browser_store.h"
#include "client/host_discovery.h"
#include "client/preview_fixtures.h"
#include "platform/bonjour/fake_bonjour_browser.h"
#include "support/log_capture.h"
#include "support/run_sync.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using tessaran::testing::runSync;
using tessaran::testing::testContext;

using TXT = std::map<std::string, std::string>;

// These overloads give optional fields of different types one textual form, so a single table can
// check them all. The marker keeps an unset field distinct from one that holds an empty string.
std::string show(const std::optional<std::string>& value) { return value.value_or("<absent>"); }
std::string show(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "<absent>"; }
std::string show(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "<absent>"; }

// One TXT entry, the reader for the field it should fill, and that field's expected text. The
// reader is given separately because key and field names can differ, as with "fp" and fingerprint.
struct FieldCase {
  std::string key;
  std::string value;
  std::function<std::string(const DiscoveredHost&)> field;
  std::string expected;
};

const auto port = [](const DiscoveredHost& host) { return show(host.port); };
const auto publicPort = [](const DiscoveredHost& host) { return show(host.publicPort); };
const auto tls = [](const DiscoveredHost& host) { return show(host.tlsEnabled); };
const auto scheme = [](const DiscoveredHost& host) { return show(host.publicScheme); };
const auto fingerprint = [](const DiscoveredHost& host) { return show(host.fingerprint); };
const auto bind = [](const DiscoveredHost& host) { return show(host.bindMode); };
const auto hostName = [](const DiscoveredHost& host) { return show(host.host); };
const auto lanHost = [](const DiscoveredHost& host) { return show(host.lanHost); };
const auto tailnetDNS = [](const DiscoveredHost& host) { return show(host.tailnetDNS); };
const auto tailnetIPv4 = [](const DiscoveredHost& host) { return show(host.tailnetIPv4); };
const auto tailnetIPv6 = [](const DiscoveredHost& host) { return show(host.tailnetIPv6); };
const auto displayName = [](const DiscoveredHost& host) { return show(host.displayName); };

// Exactly 64 hex digits; the fingerprint rows drop or add one digit to step just outside that
// length.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Puts a colon before every pair but the first, so "012345" becomes "01:23:45".
std::string withColons(const std::string& hex) {
  std::string text;
  for (std::size_t index = 0; index < hex.size(); index += 2) text += (index ? ":" : "") + hex.substr(index, 2);
  return text;
}

// A malformed value leaves its field absent instead of failing the whole host. Ports must lie in 1
// to 65535 and be plain digits: outer blanks and leading zeros are fine, so "00443" gives 443,
// while a sign, a letter or a number too large to hold gives nothing.
TEST(DiscoveredHostParsing, ReadsEachTXTKeyOrLeavesItsFieldAbsent) {
  // Fingerprints lose their separators and are lowercased, then must have 64 digits; the "sha256/"
  // prefix would bring the count to 68. Host names lose a trailing dot or one pair of brackets,
  // and are refused if they contain a space, a slash or a port. An address field takes only its
  // own family, so an IPv4 address under tailnetIPv6 is dropped.
  const std::vector<FieldCase> cases = {
      {"port", "4280", port, "4280"},
      {"port", "0", port, "<absent>"},
      {"port", "65536", port, "<absent>"},
      {"port", "+80", port, "<absent>"},
      {"port", "8o", port, "<absent>"},
      {"port", " 80 ", port, "80"},
      {"port", "00443", port, "443"},
      {"port", "99999999999999999999999", port, "<absent>"},
      {"port", "-1", port, "<absent>"},
      {"publicPort", "443", publicPort, "443"},
      {"publicPort", "4 43", publicPort, "<absent>"},
      {"tls", "1", tls, "true"},
      {"tls", "0", tls, "false"},
      {"tls", "true", tls, "<absent>"},
      {"tls", " 1 ", tls, "true"},
      {"publicScheme", "HTTPS", scheme, "https"},
      {"publicScheme", "http", scheme, "http"},
      {"publicScheme", "ftp", scheme, "<absent>"},
      {"fp", withColons(kDigest), fingerprint, kDigest},
      {"fp", withColons(kDigest) + "\u00a0", fingerprint, kDigest},
      {"fp", "sha256/" + kDigest, fingerprint, "<absent>"},  // "a256" are digits as well
      {"fp", "ABCDEF" + kDigest.substr(6), fingerprint, "abcdef" + kDigest.substr(6)},
      {"fp", kDigest.substr(1), fingerprint, "<absent>"},
      {"fp", kDigest + "0", fingerprint, "<absent>"},
      {"bind", "lanOnly", bind, "lan"},
      {"bind", "lan_only", bind, "lan"},
      {"bind", "tailscaleOnly", bind, "tailscale"},
      {"bind", "tailscale", bind, "tailscale"},
      {"bind", "ALL", bind, "all"},
      {"bind", "everything", bind, "<absent>"},
      {"host", "Studio.local.", hostName, "Studio.local"},
      {"host", "[fe80::1]", hostName, "fe80::1"},
      {"host", "studio mac", hostName, "<absent>"},
      {"host", "studio/mac", hostName, "<absent>"},
      {"host", "studio:4280", hostName, "<absent>"},
      {"lanHost", "10.77.0.1", lanHost, "10.77.0.1"},
      {"lanHost", "10.77.0.1?x", lanHost, "<absent>"},
      {"tailnetDns", "studio.tail1234.ts.net", tailnetDNS, "studio.tail1234.ts.net"},
      {"tailnetDNS", "studio.tail1234.ts.net", tailnetDNS, "<absent>"},  // keys are matched exactly
      {"tailnetIPv4", "100.64.0.7", tailnetIPv4, "100.64.0.7"},
      {"tailnetIPv4", "studio", tailnetIPv4, "<absent>"},
      {"tailnetIPv4", "100.64.0.700", tailnetIPv4, "<absent>"},
      {"tailnetIPv6", "[fd7a:115c:a1e0::7]", tailnetIPv6, "fd7a:115c:a1e0::7"},
      {"tailnetIPv6", "fd7a:115c:a1e0::7", tailnetIPv6, "fd7a:115c:a1e0::7"},
      {"tailnetIPv6", "[[fd7a::7]]", tailnetIPv6, "<absent>"},
      {"tailnetIPv6", "100.64.0.7", tailnetIPv6, "<absent>"},
      {"displayName", "Studio\tMac\n", displayName, "StudioMac"},
      {"displayName", " \t\r\n\x01 ", displayName, "Studio Mac"},  // nothing left: the service name
      {"displayName", "\xff\xfe", displayName, "Studio Mac"},        // not text: the service name
  };
  for (const auto& testCase : cases) {
    // Each row gets a host with a single TXT entry, so no other key can supply the value. In the
    // service name, \032 is the DNS escape for a space, in decimal, which is why the fallback
    // display name reads "Studio Mac".
    const auto host = discoveredHost(R"(Studio\032Mac)", "_tessaran._tcp.", "local.", {{testCase.key, testCase.value}});
    EXPECT_EQ(testCase.field(host), testCase.expected) << testCase.key << "=" << testCase.value;
  }
}

TEST(DiscoveredHostParsing, WithoutTXTOnlyTheNameIsKnown) {
  const auto host = discoveredHost(R"(Desk\032Mac)", "_tessaran._tcp.", "local.", {});
  EXPECT_EQ(host, DiscoveredHost(R"(Desk\032Mac)", "_tessaran._tcp.", "local.", std::nullopt, std::nullopt, "Desk Mac"));
  // The id keeps the escaped service name, although the display name is decoded.
  EXPECT_EQ(host.id, R"(Desk\032Mac._tessaran._tcp.local.)");

  const auto full = discoveredHost("Desk", "_tessaran._tcp.", "local.", {{"host", "desk.local"}, {"port", "4280"}, {"v", "1"}});
  // The host and port are appended to the id with no separator when they are known, so the same
  // service with another address or port gets another id.
  EXPECT_EQ(full.id, "Desk._tessaran._tcp.local.desk.local4280");
}

TEST(DiscoveredHostParsing, CutsLongValuesToTheirFirst256Characters) {
  std::string name;
  // The name comes to 600 bytes. A cut at 256 bytes would leave 128 characters, so the expected
  // 256 characters show that characters are counted, not bytes.
  for (int index = 0; index < 300; ++index) name += "é";  // two bytes, one character
  const auto host = discoveredHost("Desk", "_tessaran._tcp.", "local.", {{"displayName", name}});
  std::string expected;
  for (int index = 0; index < 256; ++index) expected += "é";
  EXPECT_EQ(host.displayName, expected);
}

// Builds a host with port 4280 and no host name, so the hosts in these tests differ only in
// service name, display name and domain.
DiscoveredHost named(std::string service, std::optional<std::string> display, std::string domain = "local.") {
  return DiscoveredHost(std::move(service), "_tessaran._tcp.", std::move(domain), std::nullopt, 4280, std::move(display));
}

// Keeps the order of the update, so that ElementsAre checks sorting as well as content. The domain
// is included because one service name can appear in two domains.
std::vector<std::string> serviceNames(const HostDiscoveryUpdate& update) {
  std::vector<std::string> names;
  for (const auto& host : update.hosts) names.push_back(host.serviceName + "@" + host.domain);
  return names;
}

TEST(DiscoveryState, MergesDeduplicatesAndSortsByNameIgnoringCase) {
  DiscoveryState state({"local.", "tessaran.internal."});
  // "beta" is listed twice to be merged into one. "Alpha" and "alpha" tie once case is ignored,
  // and a1 still has to come before a2, although it was given later.
  state.setResults({named("b", "beta"), named("a2", "alpha"), named("a1", "Alpha"), named("b", "beta")}, "local.");
  // Replaces the results of this one domain and keeps those of local. The domain matches despite
  // its capitals and missing final dot. Zed has no display name and sorts by its service name; a
  // comparison that respected case would put it first.
  const auto update = state.setResults({named("Zed", std::nullopt, "tessaran.internal."),
                                        named("b", "beta", "tessaran.internal.")},
                                       "Tessaran.Internal");
  EXPECT_THAT(serviceNames(update), ElementsAre("a1@local.", "a2@local.", "b@local.", "b@tessaran.internal.",
                                                "Zed@tessaran.internal."));
  EXPECT_EQ(update.errorMessage, std::nullopt);
}

TEST(DiscoveryState, ShowsAMessageOnlyWhenEveryDomainFailedAndNothingIsListed) {
  // The domains are spelled differently here and in the calls below, with other case or without
  // the final dot, and must still match.
  DiscoveryState state({"corp.example.", "tessaran.internal.", "LOCAL"});
  EXPECT_EQ(state.setError("internal failed", "tessaran.internal.").errorMessage, std::nullopt)
      << "local. is still silent";
  EXPECT_EQ(state.setError("corp failed", "corp.example").errorMessage, std::nullopt);
  // Now all three domains have failed and no host is listed, so a message appears. It is local's,
  // although local was given last and the other errors came earlier.
  EXPECT_EQ(state.setError("local failed", "local").errorMessage, "local failed")
      << "local. comes first, whatever the order browse was given";
  EXPECT_EQ(state.setResults({named("Desk", "Desk")}, "local.").errorMessage, std::nullopt);
  // The list is empty again and the other two domains still hold errors, but an empty result
  // counts as an answer from local, so no message returns.
  EXPECT_EQ(state.setResults({}, "local.").errorMessage, std::nullopt) << "results cleared local.'s error";
  EXPECT_EQ(state.setError("local failed again", "local.").errorMessage, "local failed again");
  state.clearError("local.");
  EXPECT_EQ(state.setError("internal failed again", "tessaran.internal.").errorMessage, std::nullopt)
      << "ready cleared local.'s error";
  EXPECT_EQ(state.setError("local failed", "local.").errorMessage, "local failed");
  // Clearing the error of any one domain is enough to hide the message, even with local's error
  // still set.
  const auto cleared = state.clearError("corp.example.");
  EXPECT_EQ(cleared.errorMessage, std::nullopt);
  EXPECT_TRUE(cleared.hosts.empty());

  // With no domains to browse, an error for an unlisted domain must not count as every domain
  // having failed.
  DiscoveryState none({});
  EXPECT_EQ(none.setError("failed", "local.").errorMessage, std::nullopt);
}

TEST(DiscoveryState, AFailureClearsTheDomainsHosts) {
  DiscoveryState state({"local.", "tessaran.internal."});
  state.setResults({named("Desk", "Desk")}, "local.");
  state.setResults({named("Far", "Far", "tessaran.internal.")}, "tessaran.internal.");
  // Only the failed domain loses its hosts. The message stays hidden because the other domain has
  // answered and its host is still listed.
  const auto update = state.setError("gone", "local.");
  EXPECT_THAT(serviceNames(update), ElementsAre("Far@tessaran.internal."));
  EXPECT_EQ(update.errorMessage, std::nullopt);
}

TEST(DiscoveryMessages, NameTheRefusalOnlyForTheLocalDomain) {
  const std::string blocked =
      "Local network access is blocked. Enable Tessaran in Settings → Privacy & Security → Local Network. If already "
      "enabled, reinstall the app to refresh Bonjour permissions.";
  const BonjourBrowserError denied{BonjourBrowserError::kAccessDenied, "Access denied"};
  struct Case {
    BonjourBrowserError error;
    std::string domain;
    std::string message;
  };
  // The local domain is recognised despite case, outer blanks or a missing dot. In the general
  // message a control character becomes "?", a blank description becomes "unknown error", and 300
  // characters are cut to 256 with "..." added.
  const std::vector<Case> cases = {
      {denied, "local.", blocked},
      {denied, " Local", blocked},
      {denied, "tessaran.internal.", "Network discovery failed: Access denied"},
      {{BonjourBrowserError::kNoDaemon, "Daemon not running\n"}, "local.", "Network discovery failed: Daemon not running?"},
      {{-1, "  "}, "local.", "Network discovery failed: unknown error"},
      {{-1, std::string(300, 'x')}, "local.", "Network discovery failed: " + std::string(256, 'x') + "..."},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(discoveryErrorMessage(testCase.error, testCase.domain), testCase.message) << testCase.error.description;
  }
  EXPECT_EQ(networkErrorSummary(denied), "avahi(-20)");
}

// Reads `count` updates of a live browse.
asio::awaitable<std::vector<HostDiscoveryUpdate>> take(UpdateStream<HostDiscoveryUpdate>& stream, std::size_t count) {
  // Waits for each update in turn, so asking for more than a still open stream will deliver does
  // not return. If the stream ends early the result is shorter, which is why callers check its
  // size before indexing.
  std::vector<HostDiscoveryUpdate> updates;
  while (updates.size() < count) {
    auto update = co_await stream.next();
    if (!update) break;
    updates.push_back(std::move(*update));
  }
  co_return updates;
}

BonjourBrowseResult service(std::string name, std::string domain, TXT txt = {}) {
  return {std::move(name), "_tessaran._tcp", std::move(domain), std::move(txt)};
}

class HostDiscoveryBrowse : public ::testing::Test {
 protected:
  // Shared with the client, so a test can reach the browsers that browse starts and emit through
  // them. It must be declared before the client, whose initialiser uses it.
  std::shared_ptr<FakeBonjourBrowsing> browsing = std::make_shared<FakeBonjourBrowsing>();
  HostDiscoveryClient client = HostDiscoveryClient::live(testContext().get_executor(), browsing);
};

TEST_F(HostDiscoveryBrowse, NoDomainsBrowseLocalThenTheWideAreaDomain) {
  // An empty list does not mean browsing nothing: it selects the two default domains, in this
  // order.
  auto stream = client.browse({});
  const auto browsers = browsing->browsers();
  ASSERT_EQ(browsers.size(), 2u);
  EXPECT_EQ(browsers[0]->domain(), "local.");
  EXPECT_EQ(browsers[1]->domain(), "tessaran.internal.");
  EXPECT_EQ(browsers[0]->type(), "_tessaran._tcp");
}

TEST_F(HostDiscoveryBrowse, UpdatesFollowTheOrderOfTheChanges) {
  testing::LogCapture capture;
  auto stream = client.browse({"LOCAL", "tessaran.internal."});
  const auto browsers = browsing->browsers();
  ASSERT_EQ(browsers.size(), 2u);
  EXPECT_EQ(browsers[0]->domain(), "LOCAL") << "browsed as written";

  browsers[0]->emitState({BonjourBrowserState::Kind::ready, std::nullopt});
  browsers[0]->emitResults({service("Desk", "local.", {{"port", "4280"}})});
  browsers[1]->emitFailure(-26, "Daemon not running");
  browsers[0]->emitResults({service("Desk", "local.", {{"port", "4280"}}), service("Attic", "local.")});
  browsers[0]->emitResults({});
  // Waiting is logged but gives no update, even though it carries an error. That is why the seven
  // events emitted here lead to the six updates read below.
  browsers[0]->emitState({BonjourBrowserState::Kind::waiting, BonjourBrowserError{-26, "Daemon not running"}});
  browsers[0]->emitFailure(-20, "Access denied");
  const auto updates = runSync(take(stream, 6));

  ASSERT_EQ(updates.size(), 6u);
  EXPECT_TRUE(updates[0].hosts.empty());
  EXPECT_THAT(serviceNames(updates[1]), ElementsAre("Desk@local."));
  EXPECT_EQ(updates[1].hosts[0].port, 4280);
  // The other domain's failure produces an update of its own, but Desk stays listed and so no
  // message is shown.
  EXPECT_THAT(serviceNames(updates[2]), ElementsAre("Desk@local."));
  EXPECT_EQ(updates[2].errorMessage, std::nullopt);
  // The browser reported Desk first; the update has them sorted by name.
  EXPECT_THAT(serviceNames(updates[3]), ElementsAre("Attic@local.", "Desk@local."));
  EXPECT_TRUE(updates[4].hosts.empty());
  EXPECT_EQ(updates[4].errorMessage, std::nullopt) << "local. answered, with nothing";
  // Both domains have now failed and nothing is listed, so local's message finally appears.
  EXPECT_THAT(updates[5].errorMessage, ::testing::Optional(::testing::StartsWith("Local network access is blocked.")));

  // The log has a line for each of the seven events, including the waiting one, and names the
  // domain as it was given to browse.
  EXPECT_THAT(capture.messages("bonjour"),
              ElementsAre("bonjour ready domain=LOCAL", "bonjour results domain=LOCAL count=1",
                          "bonjour failed domain=tessaran.internal. error=avahi(-26) message=Network discovery "
                          "failed: Daemon not running",
                          "bonjour results domain=LOCAL count=2", "bonjour results domain=LOCAL count=0",
                          "bonjour waiting domain=LOCAL error=avahi(-26)",
                          "bonjour failed domain=LOCAL error=avahi(-20) message=Local network access is blocked. "
                          "Enable Tessaran in Settings → Privacy & Security → Local Network. If already enabled, "
                          "reinstall the app to refresh Bonjour permissions."));
}

TEST_F(HostDiscoveryBrowse, StoppingTheConsumerCancelsEveryBrowserOfTheCall) {
  auto first = client.browse({"local.", "tessaran.internal."});
  auto second = client.browse({"local."});
  first.finish();
  // Running an empty coroutine gives work queued on the test context a turn before the cancel
  // flags are read.
  runSync([]() -> asio::awaitable<void> { co_return; }());
  const auto browsers = browsing->browsers();
  ASSERT_EQ(browsers.size(), 3u);
  EXPECT_TRUE(browsers[0]->cancelled());
  EXPECT_TRUE(browsers[1]->cancelled());
  EXPECT_FALSE(browsers[2]->cancelled()) << "another browse has its own store";

  // The second browse must go on delivering results after the first was stopped.
  browsers[2]->emitResults({service("Desk", "local.")});
  const auto updates = runSync(take(second, 1));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_THAT(serviceNames(updates[0]), ElementsAre("Desk@local."));
}

TEST(BrowserStore, CancelsABrowserAddedAfterItWasEmptied) {
  auto browsing = std::make_shared<FakeBonjourBrowsing>();
  auto store = BrowserStore::make(testContext().get_executor());
  store->add(browsing->browse("_tessaran._tcp", "local.", {}));
  store->cancelAll();
  store->cancelAll();
  // Added after the store was emptied, this browser has to be cancelled at once, or it would go on
  // running with nothing left to stop it.
  store->add(browsing->browse("_tessaran._tcp", "late.", {}));
  runSync([]() -> asio::awaitable<void> { co_return; }());
  const auto browsers = browsing->browsers();
  EXPECT_EQ(browsers[0]->cancelCount(), 1) << "cancelled once, however often the store is emptied";
  EXPECT_EQ(browsers[1]->cancelCount(), 1);
}

TEST(HostDiscoveryPreview, YieldsThePreviewHosts) {
  // The client is a temporary that is gone by the end of this statement, so the stream must work
  // without it.
  auto stream = HostDiscoveryClient::preview().browse({});
  const auto updates = runSync(take(stream, 1));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].hosts, PreviewFixtures::discoveredHosts());
  EXPECT_EQ(updates[0].errorMessage, std::nullopt);
}

}  // namespace
}  // namespace tessaran
