// span.h: timed stretches of work, measured operations and correlation scopes.
//
// A span is written as two events through its logger: "SPAN_START <name>"
// when it starts and "SPAN_END <name>" when it ends, the end carrying
// "duration_ms" (a double from the monotonic clock) and, when given, "status"
// and "error". Both carry "_msl" = {kind "span", name, phase, span_id,
// start_location[, end_location]}. Copies of a LogSpan share one end state:
// the first end() on any copy writes the end event, later ones do nothing,
// from any thread. A span filtered out by the configuration still has an id
// and still ends.
//
// measure() wraps an operation in a span and ends it with status "ok", or
// "error" and the error (which then reaches the caller unchanged). A
// LogScope is a logger tagged "<prefix>:<id>" with metadata correlation_id.
//
//   LogSpan span(log, "pair", LogLevel::info, {}, {{"device", name}});
//   ...
//   span.end("ok");
//   auto bytes = measure(log, "encode", [&] { return encoder.encode(frame); });
//   auto request = LogScope("42", "request", log).logger;   // tag "request:42", correlation_id "42"
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

#include "logging/log.h"

namespace tessaran {

class LogSpan {
 public:
  struct State {
    std::mutex lock;
    bool ended = false;
  };

  // Starts the span and writes its start event.
  LogSpan(Log logger, std::string name, LogLevel level = LogLevel::info, std::vector<LogTag> tags = {},
          LogMetadata metadata = {}, std::source_location location = std::source_location::current());

  // Ends the span (first call on any copy only) and writes its end event.
  void end(std::optional<std::string> status = std::nullopt, std::exception_ptr error = nullptr,
           std::source_location location = std::source_location::current()) const {
    endAt(std::move(status), std::move(error), LogCallSite::from(location));
  }
  // The same with the end's call site given as it is.
  void endAt(std::optional<std::string> status, std::exception_ptr error, const LogCallSite& site) const;

  const Log& logger() const noexcept { return logger_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& spanID() const noexcept { return spanID_; }
  LogLevel level() const noexcept { return level_; }
  std::uint64_t startNanoseconds() const noexcept { return start_; }
  const std::vector<LogTag>& tags() const noexcept { return tags_; }
  const LogMetadata& metadata() const noexcept { return metadata_; }
  bool isEnded() const;

  // The monotonic clock spans read, in nanoseconds; tests replace it (an
  // empty function restores CLOCK_MONOTONIC). Process-wide.
  static void setClock(std::function<std::uint64_t()> clock);

 private:
  Log logger_;
  std::string name_;
  std::string spanID_;
  LogLevel level_;
  std::uint64_t start_;
  std::vector<LogTag> tags_;
  LogMetadata metadata_;
  LogCallSite site_;
  std::shared_ptr<State> state_;
};

// The function text an end written by measure() names as its location.
inline constexpr std::string_view kMeasureFunctionText = "measure(_:level:tags:metadata:fileID:function:line:operation:)";

namespace detail {
void endMeasuredSpan(const LogSpan& span, std::exception_ptr error, const std::source_location& location);
}  // namespace detail

// Runs `operation` inside a span named `name` and returns its result.
template <class Operation>
decltype(auto) measure(const Log& log, std::string name, Operation&& operation, LogLevel level = LogLevel::info,
                       std::vector<LogTag> tags = {}, LogMetadata metadata = {},
                       std::source_location location = std::source_location::current()) {
  LogSpan span(log, std::move(name), level, std::move(tags), std::move(metadata), location);
  using Result = std::invoke_result_t<Operation&>;
  try {
    if constexpr (std::is_void_v<Result>) {
      std::invoke(operation);
      detail::endMeasuredSpan(span, nullptr, std::source_location::current());
    } else {
      Result result = std::invoke(operation);
      detail::endMeasuredSpan(span, nullptr, std::source_location::current());
      return result;
    }
  } catch (...) {
    detail::endMeasuredSpan(span, std::current_exception(), std::source_location::current());
    throw;
  }
}

struct LogScope {
  std::string id;
  Log logger;

  // A copy of `logger` with the tag "<tagPrefix>:<id>" (taken as it is) and
  // the metadata "correlation_id" = id (replacing any earlier one).
  LogScope(std::string id, std::string_view tagPrefix, const Log& logger);
};

}  // namespace tessaran
