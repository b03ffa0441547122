// bonjour_browser.h: browsing for DNS-SD services of one type in one domain.
//
// A browser reports, on a thread of its own, the complete current set of
// services it sees (each with its TXT record as a key → value map) whenever
// that set or a TXT record changes, and its state: ready once it browses,
// waiting while the daemon is away (it keeps waiting for one), failed when
// the browser or its connection to the daemon broke (it stays failed).
// cancel() stops it; no handler runs once cancel() has returned. Never call
// cancel() from inside a handler.
//
//   auto browser = makeAvahiBrowsing()->browse("_tessaran._tcp", "local.", {
//       .results = [](std::vector<BonjourBrowseResult> services) { ... },
//       .state = [](BonjourBrowserState state) { ... }});
//   browser->cancel();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran {

struct BonjourBrowseResult {
  std::string name;    // the instance name as registered (not escaped)
  std::string type;    // "_tessaran._tcp"
  std::string domain;  // fully qualified: "local."
  std::map<std::string, std::string> txt;  // empty until (or without) a TXT record

  bool operator==(const BonjourBrowseResult&) const = default;
};

// An error of the browsing service: Avahi's error code (AVAHI_ERR_*, negative)
// and its description.
struct BonjourBrowserError {
  static constexpr int kAccessDenied = -20;  // AVAHI_ERR_ACCESS_DENIED
  static constexpr int kNoDaemon = -26;      // AVAHI_ERR_NO_DAEMON

  int code = 0;
  std::string description;

  // The daemon (or the bus policy in front of it) refused this client.
  bool accessDenied() const noexcept { return code == kAccessDenied; }
  bool operator==(const BonjourBrowserError&) const = default;
};

struct BonjourBrowserState {
  enum class Kind { setup, ready, waiting, failed, cancelled };
  Kind kind = Kind::setup;
  std::optional<BonjourBrowserError> error;  // with waiting and failed

  bool operator==(const BonjourBrowserState&) const = default;
};

struct BonjourBrowserHandlers {
  std::function<void(std::vector<BonjourBrowseResult>)> results;
  std::function<void(BonjourBrowserState)> state;
};

class BonjourBrowser {
 public:
  virtual ~BonjourBrowser() = default;
  // Stops browsing and drops the handlers; idempotent.
  virtual void cancel() = 0;
};

// Makes browsers; thread-safe.
class BonjourBrowsing {
 public:
  virtual ~BonjourBrowsing() = default;
  // Starts browsing at once; `domain` as the caller wrote it ("local", "Local.").
  virtual std::shared_ptr<BonjourBrowser> browse(std::string_view type, std::string_view domain,
                                                 BonjourBrowserHandlers handlers) = 0;
};

// Browsers on the Avahi daemon over the system D-Bus, each with its own
// client and event thread.
std::shared_ptr<BonjourBrowsing> makeAvahiBrowsing();

}  // namespace tessaran
