// host_webrtc_session_manager_internal.h: what the manager's source files
// and SimulatorCapture's share and nobody else uses: the cancellable task
// record, the log-text shorthands and the clamp of capture settings.
#pragma once

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host_core/process_output_sanitizer.h"
#include "host_services/host_webrtc_session_manager.h"

namespace tessaran {

// A background task of the manager or of a simulator's capture (a loop, a
// log pump, a watchdog). Only its sleeps can be
// cancelled, so a cancellation never tears a check or a fallback apart: the
// task sees `cancelled` at its next step and ends. Touched on the strand only.
struct StreamingTaskControl {
  bool cancelled = false;
  bool sleeping = false;
  asio::cancellation_signal signal;

  void cancel() {
    cancelled = true;
    // Only an operation in flight has a handler in the slot.
    if (sleeping) signal.emit(asio::cancellation_type::terminal);
  }

  // Sleeps with `sleep` unless cancelled first; true when it slept the full time.
  asio::awaitable<bool> sleepFor(const SleepFunction& sleep, std::chrono::nanoseconds duration) {
    if (cancelled) co_return false;
    sleeping = true;
    auto executor = co_await asio::this_coro::executor;
    auto sleeper = sleep(duration);
    // GCC12-COAWAIT: the bound token is built in a statement of its own.
    auto token = asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable);
    try {
      co_await asio::co_spawn(executor, std::move(sleeper), token);
    } catch (const std::exception&) {
      // A cancelled sleep may end with operation_aborted; `cancelled` tells.
    }
    sleeping = false;
    co_return !cancelled;
  }

  // Awaits `operation` unless cancelled first; nothing when cancelled before
  // or while it ran, or when it failed.
  template <class T>
  asio::awaitable<std::optional<T>> unlessCancelled(asio::awaitable<T> operation) {
    if (cancelled) co_return std::nullopt;
    sleeping = true;
    auto executor = co_await asio::this_coro::executor;
    // GCC12-COAWAIT: the bound token is built in a statement of its own.
    auto token = asio::bind_cancellation_slot(signal.slot(), asio::use_awaitable);
    std::optional<T> result;
    try {
      result = co_await asio::co_spawn(executor, std::move(operation), token);
    } catch (const std::exception&) {
    }
    sleeping = false;
    if (cancelled) co_return std::nullopt;
    co_return result;
  }
};

namespace manager_text {

inline constexpr std::string_view kUnknownError = "unknown error";

inline std::string udid(std::string_view udid) { return ProcessOutputSanitizer::sanitize(udid, 64, kUnknownError); }
inline std::string sessionID(std::string_view id) { return ProcessOutputSanitizer::sanitize(id, 128, kUnknownError); }
inline std::string message(std::string_view text) { return ProcessOutputSanitizer::sanitize(text, 160, kUnknownError); }
inline std::string description(const std::exception& error) {
  return ProcessOutputSanitizer::sanitizeError(error, 160, kUnknownError);
}
inline std::string optionalNumber(std::optional<std::int64_t> value, std::string_view absent) {
  return value ? std::to_string(*value) : std::string(absent);
}

}  // namespace manager_text

// A capture setting (fps, queue depth) from a viewer's 64-bit number, clamped
// to what the capture side takes.
inline int captureInt(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX)); }

}  // namespace tessaran
