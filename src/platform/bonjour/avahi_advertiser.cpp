// The Avahi advertiser: one client of the daemon on its own threaded poll.
//
// Every Avahi object is touched only with the poll's lock held: the callbacks
// run on the poll thread, which holds it, and the public methods take it. The
// fields under "poll lock" follow that rule; the two read by availability()
// and registeredName() are copied under stateMutex_ as well, so that readers
// never wait for the poll thread.

#include <mutex>
#include <string>

#include "platform/bonjour/avahi_library.h"
#include "platform/bonjour/bonjour_advertiser.h"

namespace tessaran {
namespace {

// How long to wait before trying again to reach the daemon after the client
// could not be made at all (no system bus, for instance).
constexpr unsigned kRetryMilliseconds = 5000;
// A name that collides again after this many alternatives is given up.
constexpr int kMaxCollisionRenames = 25;

class AvahiAdvertiser final : public BonjourAdvertiser {
 public:
  explicit AvahiAdvertiser(BonjourLogFunction log) : log_(std::move(log)) {
    if (!avahiLibrary()) {
      // Nothing can reach a daemon: said as when none runs.
      report("bonjour advertising unavailable: avahi-daemon is not running");
      return;
    }
    poll_ = avahi().threaded_poll_new();
    if (!poll_) {
      report("bonjour advertising unavailable: cannot start the Avahi event loop");
      return;
    }
    connect();
    if (avahi().threaded_poll_start(poll_) < 0) {
      report("bonjour advertising unavailable: cannot start the Avahi event loop");
      if (client_) avahi().client_free(client_);
      client_ = nullptr;
      avahi().threaded_poll_free(poll_);
      poll_ = nullptr;
    }
  }

  ~AvahiAdvertiser() override {
    if (!poll_) return;
    // Stopping joins the poll thread, so no callback runs while we free.
    avahi().threaded_poll_stop(poll_);
    if (retry_) avahi().threaded_poll_get(poll_)->timeout_free(retry_);
    if (client_) avahi().client_free(client_);  // frees the entry group too, which withdraws it
    avahi().threaded_poll_free(poll_);
  }

  AvahiAdvertiser(const AvahiAdvertiser&) = delete;
  AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

  void publish(BonjourService service) override {
    if (!poll_) return;
    avahi().threaded_poll_lock(poll_);
    desired_ = std::move(service);
    registerService();
    avahi().threaded_poll_unlock(poll_);
  }

  void withdraw() override {
    if (!poll_) return;
    avahi().threaded_poll_lock(poll_);
    desired_.reset();
    if (group_) avahi().entry_group_reset(group_);
    registered_.reset();
    setRegisteredName(std::nullopt);
    avahi().threaded_poll_unlock(poll_);
  }

  BonjourAvailability availability() const override {
    std::lock_guard lock(stateMutex_);
    return availability_;
  }

  std::optional<std::string> registeredName() const override {
    std::lock_guard lock(stateMutex_);
    return registeredName_;
  }

 private:
  // What the entry group holds: the service as published and the name it is
  // registered under after collisions.
  struct Registration {
    BonjourService service;
    std::string name;
  };

  // poll lock held (or the poll thread not yet started).
  void connect() {
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing.
    client_ = avahi().client_new(avahi().threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiAdvertiser::onClientState,
                               this, &error);
    if (!client_) {
      setAvailability(BonjourAvailability::unavailable);
      report(std::string("bonjour advertising unavailable: ") + avahi().strerror(error));
      scheduleRetry(kRetryMilliseconds);
    }
  }

  void scheduleRetry(unsigned milliseconds) {
    struct timeval when;
    avahi().elapse_time(&when, milliseconds, 0);
    const AvahiPoll* api = avahi().threaded_poll_get(poll_);
    if (retry_) {
      api->timeout_update(retry_, &when);
    } else {
      retry_ = api->timeout_new(api, &when, &AvahiAdvertiser::onRetry, this);
    }
  }

  static void onRetry(AvahiTimeout* timeout, void* context) {
    auto* self = static_cast<AvahiAdvertiser*>(context);
    avahi().threaded_poll_get(self->poll_)->timeout_update(timeout, nullptr);  // disarm until needed again
    if (self->client_) {
      avahi().client_free(self->client_);
      self->client_ = nullptr;
      self->group_ = nullptr;
    }
    self->registered_.reset();
    self->setRegisteredName(std::nullopt);
    self->connect();
  }

  static void onClientState(AvahiClient* client, AvahiClientState state, void* context) {
    auto* self = static_cast<AvahiAdvertiser*>(context);
    // This runs inside avahi().client_new() before client_ is set.
    self->client_ = client;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->setAvailability(BonjourAvailability::available);
        self->loggedUnavailable_ = false;
        self->registerService();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)naming the host: our records are withdrawn and
        // come back once it runs again.
        if (self->group_) avahi().entry_group_reset(self->group_);
        self->registered_.reset();
        self->setRegisteredName(std::nullopt);
        break;
      case AVAHI_CLIENT_CONNECTING:
        self->setAvailability(BonjourAvailability::unavailable);
        self->report("bonjour advertising unavailable: avahi-daemon is not running");
        break;
      case AVAHI_CLIENT_FAILURE:
        self->setAvailability(BonjourAvailability::unavailable);
        self->report(std::string("bonjour advertising unavailable: ") + avahi().strerror(avahi().client_errno(client)));
        // The client is dead (the daemon went away, say); make a new one,
        // outside this callback, that waits for the daemon to come back.
        self->scheduleRetry(avahi().client_errno(client) == AVAHI_ERR_DISCONNECTED ? 0 : kRetryMilliseconds);
        break;
    }
  }

  static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto* self = static_cast<AvahiAdvertiser*>(context);
    if (group != self->group_ || !self->registered_) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->setRegisteredName(self->registered_->name);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host holds the name on the network: take Avahi's alternative.
        std::string next = alternativeName(self->registered_->name);
        self->registered_.reset();
        self->setRegisteredName(std::nullopt);
        self->addService(std::move(next), 0);
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->report(std::string("bonjour registration failed: ") +
                     avahi().strerror(avahi().client_errno(avahi().entry_group_get_client(group))));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static std::string alternativeName(const std::string& name) {
    char* alternative = avahi().alternative_service_name(name.c_str());
    std::string result = alternative ? alternative : name + " #2";
    avahi().free(alternative);
    return result;
  }

  // poll lock held. Brings the entry group in line with desired_.
  void registerService() {
    if (!desired_ || !client_ || avahi().client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) return;
    if (!group_) {
      group_ = avahi().entry_group_new(client_, &AvahiAdvertiser::onGroupState, this);
      if (!group_) {
        report(std::string("bonjour registration failed: ") + avahi().strerror(avahi().client_errno(client_)));
        return;
      }
    }
    const bool sameRecord = registered_ && registered_->service.name == desired_->name &&
                            registered_->service.type == desired_->type &&
                            registered_->service.domain == desired_->domain &&
                            registered_->service.port == desired_->port;
    if (sameRecord) {
      if (registered_->service.txtRecord == desired_->txtRecord) return;
      AvahiStringList* txt = parseTXT(desired_->txtRecord);
      const int result = avahi().entry_group_update_service_txt_strlst(
          group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), registered_->name.c_str(),
          desired_->type.c_str(), domainOf(*desired_), txt);
      avahi().string_list_free(txt);
      if (result == AVAHI_OK) {
        registered_->service.txtRecord = desired_->txtRecord;
        return;
      }
    }
    // Keep a collision-renamed name while the wanted name stays the same.
    std::string name = registered_ && registered_->service.name == desired_->name ? registered_->name : desired_->name;
    addService(std::move(name), 0);
  }

  // poll lock held; group_ exists.
  void addService(std::string name, int renames) {
    avahi().entry_group_reset(group_);
    registered_.reset();
    setRegisteredName(std::nullopt);
    if (!desired_) return;
    AvahiStringList* txt = parseTXT(desired_->txtRecord);
    int result = AVAHI_OK;
    for (;; ++renames) {
      result = avahi().entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                    name.c_str(), desired_->type.c_str(), domainOf(*desired_),
                                                    nullptr, desired_->port, txt);
      if (result != AVAHI_ERR_COLLISION || renames >= kMaxCollisionRenames) break;
      name = alternativeName(name);
    }
    avahi().string_list_free(txt);
    if (result == AVAHI_OK) result = avahi().entry_group_commit(group_);
    if (result != AVAHI_OK) {
      report(std::string("bonjour registration failed: ") + avahi().strerror(result));
      avahi().entry_group_reset(group_);
      return;
    }
    registered_ = Registration{*desired_, std::move(name)};
  }

  static AvahiStringList* parseTXT(const std::vector<std::uint8_t>& data) {
    AvahiStringList* list = nullptr;
    if (!data.empty() && avahi().string_list_parse(data.data(), data.size(), &list) < 0) list = nullptr;
    return list;
  }

  static const char* domainOf(const BonjourService& service) {
    return service.domain ? service.domain->c_str() : nullptr;
  }

  void setAvailability(BonjourAvailability availability) {
    std::lock_guard lock(stateMutex_);
    availability_ = availability;
  }

  void setRegisteredName(std::optional<std::string> name) {
    std::lock_guard lock(stateMutex_);
    registeredName_ = std::move(name);
  }

  // Unavailability is logged once until the daemon answers again.
  void report(const std::string& line) {
    const bool unavailable = line.starts_with("bonjour advertising unavailable");
    if (unavailable && loggedUnavailable_) return;
    if (unavailable) loggedUnavailable_ = true;
    if (log_) log_(line);
  }

  BonjourLogFunction log_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;           // poll lock
  AvahiEntryGroup* group_ = nullptr;        // poll lock; owned by client_
  AvahiTimeout* retry_ = nullptr;           // poll lock
  std::optional<BonjourService> desired_;   // poll lock
  std::optional<Registration> registered_;  // poll lock
  bool loggedUnavailable_ = false;          // poll lock

  mutable std::mutex stateMutex_;
  BonjourAvailability availability_ = BonjourAvailability::unavailable;  // stateMutex_
  std::optional<std::string> registeredName_;                          // stateMutex_
};

}  // namespace

std::unique_ptr<BonjourAdvertiser> makeAvahiAdvertiser(BonjourLogFunction log) {
  return std::make_unique<AvahiAdvertiser>(std::move(log));
}

}  // namespace tessaran
