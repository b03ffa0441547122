// host_webrtc_session_manager_internal.h: what the manager's source files,
// SimulatorCapture's and ViewerSession's share and nobody else uses: the
// logged task, the inbox drain, the log unsubscription, the log-text
// shorthands and the clamp of capture settings.
#pragma once

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host_core/process_output_sanitizer.h"
#include "host_core/simulator_log_streamer.h"
#include "host_services/host_webrtc_session_manager.h"

namespace tessaran {

// Drains a box filled from other threads (a viewer's control inbox): `take()`
// gives the next item, and nothing once empty, which clears the box's
// draining mark; `abandon()` drops what waits.
// Each item is handled while the owner is held; once the owner is gone the
// box is abandoned. A failed item goes to `failed` and the drain goes on, so
// the box never stays marked as draining with nobody draining it.
//   spawn(drainBox(weak, box, [](Self self, Item item) { return handle(self, item); }, logFailure));
template <class Owner, class Box, class Handle, class Failed>
asio::awaitable<void> drainBox(std::weak_ptr<Owner> weak, std::shared_ptr<Box> box, Handle handle, Failed failed) {
  while (auto item = box->take()) {
    auto owner = weak.lock();
    if (!owner) {
      box->abandon();
      co_return;
    }
    try {
      auto handling = handle(owner, std::move(*item));
      co_await std::move(handling);
    } catch (const std::exception& error) {
      failed(*owner, error);
    }
  }
}

// Gives a log subscription back; holds the streamer until it has.
inline asio::awaitable<void> unsubscribeLogs(std::shared_ptr<SimulatorLogStreamer> streamer, std::string udid,
                                             std::string id) {
  auto unsubscribing = streamer->unsubscribe(std::move(udid), std::move(id));
  co_await std::move(unsubscribing);
}

namespace manager_text {

inline constexpr std::string_view kUnknownError = "unknown error";

inline std::string udid(std::string_view udid) { return ProcessOutputSanitizer::sanitize(udid, 64, kUnknownError); }
inline std::string sessionID(std::string_view id) { return ProcessOutputSanitizer::sanitize(id, 128, kUnknownError); }
// One cause: an error's text, a capture backend's reason.
inline constexpr int kReasonLength = 160;
inline std::string message(std::string_view text) {
  return ProcessOutputSanitizer::sanitize(text, kReasonLength, kUnknownError);
}
inline std::string description(const std::exception& error) {
  return ProcessOutputSanitizer::sanitizeError(error, kReasonLength, kUnknownError);
}
// A capture failure that names each backend's reason ("iosurface failed: ...;
// simctl-screenshot failed: ..."), each reason already bounded on its own:
// the whole is bounded only by room for two of them with their labels, so
// the fallback's reason is never cut off behind a long first one.
inline constexpr int kBackendReasonsLength = 2 * (kReasonLength + 64);
inline std::string backendReasons(std::string_view text) {
  return ProcessOutputSanitizer::sanitize(text, kBackendReasonsLength, kUnknownError);
}
inline std::string optionalNumber(std::optional<std::int64_t> value, std::string_view absent) {
  return value ? std::to_string(*value) : std::string(absent);
}

}  // namespace manager_text

// A capture setting (fps, queue depth) from a viewer's 64-bit number, clamped
// to what the capture side takes.
inline int captureInt(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)); }

// `task`, with its failure logged rather than passed on.
inline asio::awaitable<void> loggingFailure(asio::awaitable<void> task, Log log) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    log.error("streaming task failed: " + manager_text::description(error));
  }
}

// Runs a short task of an actor on its strand; its failure is logged.
inline void spawnLogged(const Strand& strand, asio::awaitable<void> task, const Log& log) {
  asio::co_spawn(strand, loggingFailure(std::move(task), log), asio::detached);
}

}  // namespace tessaran
