#include "client/observation.h"

#include <algorithm>
#include <mutex>

namespace tessaran {

namespace detail {

struct RegistrarState : std::enable_shared_from_this<RegistrarState> {
  using Observer = ObservationRegistrar::Observer;

  std::mutex mutex;
  std::uint64_t nextToken = 1;  // guarded by mutex
  // Shared so that an observer that is running stays alive while it cancels itself.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> observers;  // guarded by mutex

  ObservationRegistrar::Subscription add(Observer observer) {
    std::lock_guard lock(mutex);
    const std::uint64_t token = nextToken++;
    observers.emplace_back(token, std::make_shared<Observer>(std::move(observer)));
    return ObservationRegistrar::Subscription(weak_from_this(), token);
  }

  void remove(std::uint64_t token) {
    std::lock_guard lock(mutex);
    std::erase_if(observers, [token](const auto& entry) { return entry.first == token; });
  }

  void notify(std::string_view property) {
    std::vector<std::shared_ptr<Observer>> running;
    {
      std::lock_guard lock(mutex);
      running.reserve(observers.size());
      for (const auto& entry : observers) running.push_back(entry.second);
    }
    // Outside the lock: observers may subscribe or cancel while they run.
    for (const auto& observer : running) (*observer)(property);
  }
};

}  // namespace detail

namespace {
thread_local ObservationTracking* currentTracking = nullptr;
}  // namespace

ObservationRegistrar::Subscription::Subscription(Subscription&& other) noexcept
    : registrar_(std::move(other.registrar_)), token_(std::exchange(other.token_, 0)) {}

ObservationRegistrar::Subscription& ObservationRegistrar::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    registrar_ = std::move(other.registrar_);
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

ObservationRegistrar::Subscription::~Subscription() { cancel(); }

void ObservationRegistrar::Subscription::cancel() {
  if (auto registrar = registrar_.lock(); registrar && token_ != 0) registrar->remove(token_);
  registrar_.reset();
  token_ = 0;
}

ObservationRegistrar::ObservationRegistrar() : state_(std::make_shared<detail::RegistrarState>()) {}

void ObservationRegistrar::access(std::string_view property) const {
  if (currentTracking != nullptr) currentTracking->record(state_, property);
}

void ObservationRegistrar::didChange(std::string_view property) const { state_->notify(property); }

ObservationRegistrar::Subscription ObservationRegistrar::observe(Observer observer) const {
  return state_->add(std::move(observer));
}

ObservationTracking::ObservationTracking() : outer_(currentTracking) { currentTracking = this; }

ObservationTracking::~ObservationTracking() {
  if (!armed_) currentTracking = outer_;
  // An enclosing scope also depends on what this one read.
  if (outer_ != nullptr) {
    for (auto& access : accesses_) {
      if (auto registrar = access.registrar.lock()) outer_->record(registrar, access.property);
    }
  }
}

void ObservationTracking::record(const std::shared_ptr<detail::RegistrarState>& registrar,
                                 std::string_view property) {
  if (armed_) return;
  const bool known = std::any_of(accesses_.begin(), accesses_.end(), [&](const Access& access) {
    return access.property == property && access.registrar.lock() == registrar;
  });
  if (!known) accesses_.push_back({registrar, std::string(property)});
}

void ObservationTracking::arm(std::function<void()> onChange) {
  armed_ = true;
  currentTracking = outer_;

  // Shared by the subscriptions of this scope: the first matching change takes
  // onChange and ends every subscription, so onChange runs at most once. The
  // registrars' observers keep it alive until then, or until the records go.
  struct Armed {
    std::mutex mutex;
    std::function<void()> onChange;                                 // guarded by mutex
    std::vector<ObservationRegistrar::Subscription> subscriptions;  // guarded by mutex
  };
  auto armed = std::make_shared<Armed>();
  armed->onChange = std::move(onChange);

  std::vector<ObservationRegistrar::Subscription> subscriptions;
  std::vector<std::shared_ptr<detail::RegistrarState>> done;
  for (const auto& access : accesses_) {
    auto registrar = access.registrar.lock();
    if (!registrar || std::find(done.begin(), done.end(), registrar) != done.end()) continue;
    done.push_back(registrar);
    // One subscription per registrar, for every property read through it.
    std::vector<std::string> properties;
    for (const auto& other : accesses_) {
      if (other.registrar.lock() == registrar) properties.push_back(other.property);
    }
    subscriptions.push_back(registrar->add([armed, properties = std::move(properties)](std::string_view property) {
      if (std::find(properties.begin(), properties.end(), property) == properties.end()) return;
      std::function<void()> callback;
      std::vector<ObservationRegistrar::Subscription> ended;
      {
        std::lock_guard lock(armed->mutex);
        callback = std::exchange(armed->onChange, nullptr);
        ended = std::move(armed->subscriptions);
      }
      ended.clear();
      if (callback) callback();
    }));
  }
  std::lock_guard lock(armed->mutex);
  armed->subscriptions = std::move(subscriptions);
}

}  // namespace tessaran
