// signpost.h: performance-trace intervals and points for a logger's
// subsystem and category.
//
// Signposts are not log events: no filter, runtime or sink sees them and the
// logging configuration does not touch them. They go to one signposter per
// (subsystem, category), made on first use by the process-wide SignpostCache
// and kept for the life of the process. On Linux a signposter fires static
// USDT probes that perf and bpftrace attach to (platform/signposts/
// signposter.h); nothing is emitted while nobody traces, yet the operation
// always runs. Messages are written public: no redaction applies.
//
//   auto frame = withSignpostInterval(log, "encode", "frame 12",
//                                     [&](SignpostIntervalState&) { return encoder.encode(buffer); });
//   signpostEvent(log, "keyframe", std::nullopt);
// The asynchronous forms for coroutines are in signpost_asio.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "logging/log.h"
#include "platform/signposts/signposter.h"

namespace tessaran {

class SignpostCache {
 public:
  struct Key {
    std::string subsystem;
    std::string category;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  using Factory = std::function<std::unique_ptr<signposts::Signposter>(std::string subsystem, std::string category)>;

  static SignpostCache& shared();

  // The one signposter of this pair; made (under the lock) on first use.
  std::shared_ptr<signposts::Signposter> signposter(std::string_view subsystem, std::string_view category);
  // Replaces how signposters are made and forgets those made so far; tests
  // install a recorder's factory. Without one, USDT probe signposters.
  void setFactory(Factory factory);

 private:
  std::mutex mutex_;
  Factory factory_;                                                  // mutex_ only
  std::map<Key, std::shared_ptr<signposts::Signposter>> cache_;      // mutex_ only
};

// One open interval: its identifier and whether it was ended already. The
// operation may end it itself with endSignpostInterval; the interval's own
// end then reports "[Error] Interval already ended".
class SignpostIntervalState {
 public:
  explicit SignpostIntervalState(signposts::SignpostID id) : id_(id) {}
  signposts::SignpostID signpostID() const noexcept { return id_; }
  bool isOpen() const noexcept { return open_; }
  // Marks the interval ended; true when it was still open.
  bool consume() noexcept { return std::exchange(open_, false); }

 private:
  signposts::SignpostID id_;
  bool open_ = true;
};

// Begins an interval on `signposter` (emitted only while enabled).
SignpostIntervalState beginSignpostInterval(signposts::Signposter& signposter, std::string_view name,
                                            std::optional<std::string_view> message);
// Ends it: with the error text when one is given, else an empty format; a
// state that was consumed before ends with "[Error] Interval already ended".
void endSignpostInterval(signposts::Signposter& signposter, std::string_view name, SignpostIntervalState& state,
                         std::optional<std::string_view> errorText = std::nullopt);
void endSignpostInterval(std::string_view subsystem, std::string_view category, std::string_view name,
                         SignpostIntervalState& state);

// Runs `operation(state)` inside an interval named `name` and returns its
// result; an exception ends the interval (without a message) and reaches the
// caller unchanged.
template <class Operation>
decltype(auto) withSignpostInterval(std::string_view subsystem, std::string_view category, std::string_view name,
                                    std::optional<std::string_view> message, Operation&& operation) {
  auto signposter = SignpostCache::shared().signposter(subsystem, category);
  SignpostIntervalState state = beginSignpostInterval(*signposter, name, message);
  using Result = std::invoke_result_t<Operation&, SignpostIntervalState&>;
  try {
    if constexpr (std::is_void_v<Result>) {
      std::invoke(operation, state);
      endSignpostInterval(*signposter, name, state);
    } else {
      Result result = std::invoke(operation, state);
      endSignpostInterval(*signposter, name, state);
      return result;
    }
  } catch (...) {
    endSignpostInterval(*signposter, name, state);
    throw;
  }
}

// A single point in time named `name`.
void signpostEvent(std::string_view subsystem, std::string_view category, std::string_view name,
                   std::optional<std::string_view> message);

// The same under a logger's subsystem and category.
template <class Operation>
decltype(auto) withSignpostInterval(const Log& log, std::string_view name, std::optional<std::string_view> message,
                                    Operation&& operation) {
  return withSignpostInterval(log.subsystem, log.category, name, message, std::forward<Operation>(operation));
}
inline void signpostEvent(const Log& log, std::string_view name, std::optional<std::string_view> message) {
  signpostEvent(log.subsystem, log.category, name, message);
}
inline void endSignpostInterval(const Log& log, std::string_view name, SignpostIntervalState& state) {
  endSignpostInterval(log.subsystem, log.category, name, state);
}

}  // namespace tessaran
