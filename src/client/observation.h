// observation.h: change notifications for the client's stored records.
//
// Each observable record owns one ObservationRegistrar. Its property getters
// report the read with access(), its setters announce the change with
// didChange() after the value is stored. Two ways to listen:
//   - observe(): a callback for every change of any property, until the
//     returned Subscription ends (the record store tracks unsaved changes so);
//   - withObservationTracking(): runs a function, remembers which properties
//     it read, and calls onChange once, at the first later change of any of
//     them; the tracking then ends (re-arm by tracking again).
//
// Observers run synchronously on the thread that made the change, outside
// any lock of the registrar, and may end subscriptions or start new ones.
// Read tracking is per thread. A subscription may outlive its registrar.
//
//   auto name = withObservationTracking([&] { return host->displayName(); },
//                                       [&] { refreshTitle(); });
//   host->setDisplayName("Desk Mac");   // refreshTitle() runs once
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaran {

namespace detail {
struct RegistrarState;
}  // namespace detail

class ObservationRegistrar {
 public:
  using Observer = std::function<void(std::string_view property)>;

  // Ends its observation when destroyed or cancelled; move-only.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    void cancel();

   private:
    friend struct detail::RegistrarState;
    Subscription(std::weak_ptr<detail::RegistrarState> registrar, std::uint64_t token)
        : registrar_(std::move(registrar)), token_(token) {}

    std::weak_ptr<detail::RegistrarState> registrar_;
    std::uint64_t token_ = 0;
  };

  ObservationRegistrar();
  ObservationRegistrar(const ObservationRegistrar&) = delete;
  ObservationRegistrar& operator=(const ObservationRegistrar&) = delete;

  // Reports a read of `property` to the tracking scope running on this thread, if any.
  void access(std::string_view property) const;
  // Tells every observer that `property` has changed.
  void didChange(std::string_view property) const;
  [[nodiscard]] Subscription observe(Observer observer) const;

  // Getter and setter bodies: `return registrar_.read(name_, "name");`
  template <class T>
  const T& read(const T& field, std::string_view property) const {
    access(property);
    return field;
  }
  template <class T, class U>
  void write(T& field, U&& value, std::string_view property) const {
    field = std::forward<U>(value);
    didChange(property);
  }

 private:
  std::shared_ptr<detail::RegistrarState> state_;
};

// One tracking scope: what withObservationTracking() builds around `apply`.
class ObservationTracking {
 public:
  ObservationTracking();
  ~ObservationTracking();
  ObservationTracking(const ObservationTracking&) = delete;
  ObservationTracking& operator=(const ObservationTracking&) = delete;

  // Stops collecting reads and arms `onChange` for the properties read so far.
  void arm(std::function<void()> onChange);

 private:
  friend class ObservationRegistrar;
  struct Access {
    std::weak_ptr<detail::RegistrarState> registrar;
    std::string property;
  };

  void record(const std::shared_ptr<detail::RegistrarState>& registrar, std::string_view property);

  ObservationTracking* outer_;
  std::vector<Access> accesses_;
  bool armed_ = false;
};

template <class Apply>
auto withObservationTracking(Apply&& apply, std::function<void()> onChange) -> decltype(apply()) {
  ObservationTracking tracking;
  if constexpr (std::is_void_v<decltype(apply())>) {
    apply();
    tracking.arm(std::move(onChange));
  } else {
    auto result = apply();
    tracking.arm(std::move(onChange));
    return result;
  }
}

}  // namespace tessaran
