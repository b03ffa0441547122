// The Avahi browser: one client of the daemon on its own threaded poll, one
// service browser, and per service found one record browser for its TXT
// record. A record browser, unlike a resolver, keeps reporting: a host that
// rewrites its TXT record (it adds its port once it listens) is seen again.
//
// Every Avahi object is touched only on the poll thread or with the poll's
// lock held; the handlers run on the poll thread.

#include <avahi-common/defs.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "platform/bonjour/avahi_library.h"
#include "platform/bonjour/bonjour_browser.h"
#include "platform/bonjour/dns_sd_txt_record.h"

namespace tessaran {
namespace {

static_assert(BonjourBrowserError::kAccessDenied == AVAHI_ERR_ACCESS_DENIED);
static_assert(BonjourBrowserError::kNoDaemon == AVAHI_ERR_NO_DAEMON);

BonjourBrowserError avahiError(int code) { return {code, avahi().strerror(code)}; }

// Without the library no daemon can be reached: the browser waits as it
// would for one, with the words Avahi gives that case.
const BonjourBrowserError kNoLibrary{AVAHI_ERR_NO_DAEMON, "Daemon not running"};

// Avahi names domains without the final dot; DNS-SD callers expect it.
std::string qualifiedDomain(const char* domain) {
  std::string text = domain ? domain : "";
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

class AvahiBrowser final : public BonjourBrowser {
 public:
  AvahiBrowser(std::string type, std::string domain, BonjourBrowserHandlers handlers)
      : type_(std::move(type)), domain_(std::move(domain)), handlers_(std::move(handlers)) {}

  ~AvahiBrowser() override { cancel(); }

  AvahiBrowser(const AvahiBrowser&) = delete;
  AvahiBrowser& operator=(const AvahiBrowser&) = delete;

  void start() {
    std::lock_guard lock(lifeMutex_);
    if (!avahiLibrary()) {
      reportState({BonjourBrowserState::Kind::waiting, kNoLibrary});
      return;
    }
    poll_ = avahi().threaded_poll_new();
    if (!poll_) {
      // No thread to report from: this one says it.
      reportState({BonjourBrowserState::Kind::failed, avahiError(AVAHI_ERR_NO_MEMORY)});
      return;
    }
    int error = 0;
    // NO_FAIL: without a daemon the client waits (connecting) for one.
    client_ = avahi().client_new(avahi().threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiBrowser::onClientState, this,
                               &error);
    if (!client_) {
      // Reported from the poll thread, like every other state.
      startupError_ = error;
      struct timeval now;
      avahi().elapse_time(&now, 0, 0);
      const AvahiPoll* api = avahi().threaded_poll_get(poll_);
      startupFailure_ = api->timeout_new(api, &now, &AvahiBrowser::onStartupFailure, this);
    }
    if (avahi().threaded_poll_start(poll_) < 0) {
      freeAll();
      reportState({BonjourBrowserState::Kind::failed, avahiError(AVAHI_ERR_FAILURE)});
    }
  }

  void cancel() override {
    std::lock_guard lock(lifeMutex_);
    if (!poll_) return;
    // Joins the poll thread: no handler runs after this.
    avahi().threaded_poll_stop(poll_);
    freeAll();
  }

 private:
  struct ServiceKey {
    std::string name, type, domain;
    auto operator<=>(const ServiceKey&) const = default;
  };
  struct Service {
    std::set<std::pair<AvahiIfIndex, AvahiProtocol>> instances;  // one per interface and protocol seen
    AvahiRecordBrowser* txtBrowser = nullptr;
    std::vector<std::vector<std::uint8_t>> txtRecords;  // as announced; the newest last
  };

  // lifeMutex_ held; the poll thread stopped or never started.
  void freeAll() {
    if (startupFailure_) avahi().threaded_poll_get(poll_)->timeout_free(startupFailure_);
    startupFailure_ = nullptr;
    if (client_) avahi().client_free(client_);  // frees the browsers too
    client_ = nullptr;
    services_.clear();
    avahi().threaded_poll_free(poll_);
    poll_ = nullptr;
    handlers_ = {};
  }

  static void onStartupFailure(AvahiTimeout* timeout, void* context) {
    auto* self = static_cast<AvahiBrowser*>(context);
    avahi().threaded_poll_get(self->poll_)->timeout_update(timeout, nullptr);
    self->fail(self->startupError_);
  }

  static void onClientState(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiBrowser*>(context);
    self->client_ = client;  // this runs inside avahi().client_new() before it returns
    if (self->failed_) return;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (self->serviceBrowser_) break;
        self->serviceBrowser_ = avahi().service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, self->type_.c_str(),
            self->domain_.empty() ? nullptr : self->domain_.c_str(), AvahiLookupFlags(0), &AvahiBrowser::onService, self);
        if (!self->serviceBrowser_) {
          self->fail(avahi().client_errno(client));
        } else {
          self->reportState({BonjourBrowserState::Kind::ready, std::nullopt});
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        self->reportState({BonjourBrowserState::Kind::waiting, avahiError(AVAHI_ERR_NO_DAEMON)});
        break;
      case AVAHI_CLIENT_FAILURE:
        self->fail(avahi().client_errno(client));
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        break;
    }
  }

  static void onService(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
    auto* self = static_cast<AvahiBrowser*>(context);
    if (self->failed_) return;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        ServiceKey key{name ? name : "", type ? type : "", qualifiedDomain(domain)};
        auto [entry, added] = self->services_.try_emplace(key);
        entry->second.instances.insert({interface, protocol});
        if (added) {
          self->watchTXT(entry->second, name, type, domain);
          self->publish();
        }
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        auto entry = self->services_.find({name ? name : "", type ? type : "", qualifiedDomain(domain)});
        if (entry == self->services_.end()) break;
        entry->second.instances.erase({interface, protocol});
        if (!entry->second.instances.empty()) break;
        if (entry->second.txtBrowser) avahi().record_browser_free(entry->second.txtBrowser);
        self->services_.erase(entry);
        self->publish();
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        self->fail(avahi().client_errno(self->client_));
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  void watchTXT(Service& service, const char* name, const char* type, const char* domain) {
    char fullName[AVAHI_DOMAIN_NAME_MAX];
    if (avahi().service_name_join(fullName, sizeof fullName, name, type, domain) < 0) return;
    service.txtBrowser = avahi().record_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, fullName,
                                                  AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, AvahiLookupFlags(0),
                                                  &AvahiBrowser::onTXT, this);
    // Without one the service is still listed, with an empty TXT map.
  }

  static void onTXT(AvahiRecordBrowser* browser, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*,
                    std::uint16_t, std::uint16_t, const void* rdata, std::size_t size, AvahiLookupResultFlags,
                    void* context) {
    auto* self = static_cast<AvahiBrowser*>(context);
    if (self->failed_) return;
    auto entry = std::find_if(self->services_.begin(), self->services_.end(),
                              [&](const auto& service) { return service.second.txtBrowser == browser; });
    if (entry == self->services_.end()) return;
    auto& records = entry->second.txtRecords;
    const auto* bytes = static_cast<const std::uint8_t*>(rdata);
    std::vector<std::uint8_t> record(bytes, bytes + (rdata ? size : 0));
    if (event == AVAHI_BROWSER_NEW) {
      records.push_back(std::move(record));
    } else if (event == AVAHI_BROWSER_REMOVE) {
      auto found = std::find(records.begin(), records.end(), record);
      if (found == records.end()) return;
      records.erase(found);
    } else {
      return;  // a failed TXT lookup leaves the service without TXT data
    }
    self->publish();
  }

  void publish() {
    std::vector<BonjourBrowseResult> results;
    results.reserve(services_.size());
    for (const auto& [key, service] : services_) {
      BonjourBrowseResult result{key.name, key.type, key.domain, {}};
      if (!service.txtRecords.empty()) {
        if (auto entries = DNSSDTXTRecord::decode(service.txtRecords.back())) result.txt = std::move(*entries);
      }
      results.push_back(std::move(result));
    }
    if (published_ && *published_ == results) return;
    published_ = results;
    if (handlers_.results) handlers_.results(std::move(results));
  }

  // A failed browser stays failed: it reports nothing more.
  void fail(int code) {
    if (failed_) return;
    failed_ = true;
    reportState({BonjourBrowserState::Kind::failed, avahiError(code ? code : AVAHI_ERR_FAILURE)});
  }

  void reportState(BonjourBrowserState state) {
    if (handlers_.state) handlers_.state(std::move(state));
  }

  const std::string type_;
  const std::string domain_;
  std::mutex lifeMutex_;  // start() and cancel()
  BonjourBrowserHandlers handlers_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* serviceBrowser_ = nullptr;  // owned by client_
  AvahiTimeout* startupFailure_ = nullptr;
  int startupError_ = 0;
  bool failed_ = false;
  std::map<ServiceKey, Service> services_;
  std::optional<std::vector<BonjourBrowseResult>> published_;
};

class AvahiBrowsing final : public BonjourBrowsing {
 public:
  std::shared_ptr<BonjourBrowser> browse(std::string_view type, std::string_view domain,
                                         BonjourBrowserHandlers handlers) override {
    auto browser = std::make_shared<AvahiBrowser>(std::string(type), std::string(domain), std::move(handlers));
    browser->start();
    return browser;
  }
};

}  // namespace

std::shared_ptr<BonjourBrowsing> makeAvahiBrowsing() { return std::make_shared<AvahiBrowsing>(); }

}  // namespace tessaran
