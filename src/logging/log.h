// log.h: the logger every component of the system writes through.
//
//   #include "logging/log.h"
//
//   const Log log("pairing");                                  // default subsystem, category "pairing"
//   log.info("pairing window opened");                        // a plain message
//   log.debug([&] { return "code issued for " + deviceName; }); // built only when debug passes
//   log.warning("token refresh failed", [&] {                   // metadata built only when it passes
//     return LogMetadata{{"client", clientId}, {"attempt", attempt}, {"error", LogValue::fromError(error)}};
//   });
//   log.error("listener failed", {{"port", 4280}});           // a ready map (always built)
//   log.info("request finished", [&] {                         // no map built on this thread
//     return LogFields{{"status", 200}, {"bytes", size}, {"path", path}};
//   });
//   log.notice("sign-in", {LogTag::feature("qr pairing")}, [&] { return LogMetadata{{"ms", 12.5}}; });
//   log.withMetadata({{"udid", udid}}).info("booted");        // a derived logger carries context
//   log.marker("first frame");                                 // an event at level notice, tagged
//
// A Log is a plain value (subsystem, category, context): copy it and use it
// from any thread. A level call never blocks, never throws and never fails:
// on the caller's thread it checks the filter on the runtime's current
// configuration (cheap, and before anything else is evaluated), then runs
// the metadata producer and the message producer, builds one LogEvent and
// hands it to the runtime's bounded queue; sinks run on the runtime's
// consumer thread. A call that finds the queue full (a sink that cannot keep
// up) ends before its producers run, counted as dropped, as the event would
// have been. Producers run at most once, and never for a filtered or dropped call.
//
// Producers and messages are taken by reference for the duration of the
// call only: pass them directly, do not keep LogMessage or
// LogMetadataProducer objects. Metadata keys such as "password", "token" and
// "authorization" (the standard configuration's keys) are redacted before
// any sink sees them; still, never put a secret into a message text.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "logging/log_context.h"
#include "logging/log_event.h"
#include "logging/log_level.h"
#include "logging/log_system.h"
#include "logging/log_tag.h"
#include "logging/log_value.h"

namespace tessaran {

// Where a call was made, in the form events carry: "module/file.cpp", the
// function's signature and the line.
struct LogCallSite {
  std::string_view file;  // as the compiler names it; shortened when an event records it
  std::string_view function;
  std::uint64_t line = 0;

  static constexpr LogCallSite from(const std::source_location& location) {
    return {location.file_name(), location.function_name(), location.line()};
  }
  // The last two components of the file's path: "host_core/process_runner.cpp".
  SourceLocation sourceLocation() const;
};

// A message: plain text, or a producer called only when the event passes.
// Records the caller's location through the default argument.
class LogMessage {
 public:
  // The length of a C string is taken only when the event passes: a
  // filtered call never scans its text.
  LogMessage(const char* text, std::source_location location = std::source_location::current())  // NOLINT
      : cText_(text), location_(location) {}
  LogMessage(std::string_view text, std::source_location location = std::source_location::current())  // NOLINT
      : text_(text), location_(location) {}
  LogMessage(const std::string& text, std::source_location location = std::source_location::current())  // NOLINT
      : text_(text), location_(location) {}
  template <class Producer>
    requires std::invocable<const Producer&> &&
             std::convertible_to<std::invoke_result_t<const Producer&>, std::string> &&
             (!std::convertible_to<Producer, std::string_view>)
  LogMessage(const Producer& producer, std::source_location location = std::source_location::current())  // NOLINT
      : object_(&producer),
        invoke_([](const void* object) -> std::string { return (*static_cast<const Producer*>(object))(); }),
        location_(location) {}

  std::string evaluate() const {
    if (invoke_) return invoke_(object_);
    return cText_ ? std::string(cText_) : std::string(text_);
  }
  const std::source_location& location() const noexcept { return location_; }

 private:
  std::string_view text_;
  const char* cText_ = nullptr;
  const void* object_ = nullptr;
  std::string (*invoke_)(const void*) = nullptr;
  std::source_location location_;
};

// Metadata built only when the event passes: a LogMetadata map, or
// LogFields (which the calling thread never turns into a map).
class LogMetadataProducer {
 public:
  LogMetadataProducer() = default;
  template <class Producer>
    requires std::invocable<const Producer&> && std::convertible_to<std::invoke_result_t<const Producer&>, LogMetadata> &&
             (!std::same_as<std::remove_cvref_t<Producer>, LogMetadataProducer>)
  LogMetadataProducer(const Producer& producer)  // NOLINT
      : object_(&producer),
        invoke_([](const void* object) -> LogMetadata { return (*static_cast<const Producer*>(object))(); }) {}
  template <class Producer>
    requires std::invocable<const Producer&> && std::same_as<std::invoke_result_t<const Producer&>, LogFields>
  LogMetadataProducer(const Producer& producer)  // NOLINT
      : object_(&producer),
        invokeFields_([](const void* object) -> LogFields { return (*static_cast<const Producer*>(object))(); }) {}

  explicit operator bool() const noexcept { return invoke_ != nullptr || invokeFields_ != nullptr; }
  bool givesFields() const noexcept { return invokeFields_ != nullptr; }
  LogMetadata evaluate() const {
    if (invokeFields_) return invokeFields_(object_).take();
    return invoke_ ? invoke_(object_) : LogMetadata{};
  }
  // The fields of a producer that gives them (givesFields()).
  LogFields evaluateFields() const { return invokeFields_(object_); }

 private:
  const void* object_ = nullptr;
  LogMetadata (*invoke_)(const void*) = nullptr;
  LogFields (*invokeFields_)(const void*) = nullptr;
};

// Writes the reserved fields into metadata["_msl"]: into the object already
// there (replacing fields of the same name), or as a new object in place of
// any other value.
void mergeReservedMetadata(LogMetadata& metadata, const LogValue::Object& reserved);

class Log {
 public:
  std::string subsystem;
  std::string category;
  LogContext context;

  Log(std::string subsystem, std::string category, LogContext context)
      : subsystem(std::move(subsystem)), category(std::move(category)), context(std::move(context)) {}
  // The default subsystem (read now), this category, no context.
  explicit Log(std::string category) : Log(LogSystem::defaultSubsystem(), std::move(category), LogContext{}) {}

  // Category "Default" under the default subsystem.
  static Log defaultLogger() { return Log("Default"); }

  Log withTags(const LogTagSet& tags) const;
  Log withTags(std::initializer_list<LogTag> tags) const { return withTags(LogTagSet(tags)); }
  // On a shared key the given value replaces the logger's.
  Log withMetadata(const LogMetadata& metadata) const;
  Log withMarker(std::string_view name) const { return withTags({LogTag::marker(name)}); }
  Log withFeature(std::string_view name) const { return withTags({LogTag::feature(name)}); }
  Log withBug(std::string_view name) const { return withTags({LogTag::bug(name)}); }

  // One method per level; each has these forms:
  //   (message, metadataProducer = none)
  //   (message, tags, metadataProducer = none)
  //   (message, metadata)                       a ready map, built by the caller
  void trace(const LogMessage& message, const LogMetadataProducer& metadata = {}) const { log(LogLevel::trace, message, metadata); }
  void trace(const LogMessage& message, std::initializer_list<LogTag> tags, const LogMetadataProducer& metadata = {}) const { log(LogLevel::trace, message, tags, metadata); }
  void trace(const LogMessage& message, const LogMetadata& metadata) const { log(LogLevel::trace, message, metadata); }
  void debug(const LogMessage& message, const LogMetadataProducer& metadata = {}) const { log(LogLevel::debug, message, metadata); }
  void debug(const LogMessage& message, std::initializer_list<LogTag> tags, const LogMetadataProducer& metadata = {}) const { log(LogLevel::debug, message, tags, metadata); }
  void debug(const LogMessage& message, const LogMetadata& metadata) const { log(LogLevel::debug, message, metadata); }
  void info(const LogMessage& message, const LogMetadataProducer& metadata = {}) const { log(LogLevel::info, message, metadata); }
  void info(const LogMessage& message, std::initializer_list<LogTag> tags, const LogMetadataProducer& metadata = {}) const { log(LogLevel::info, message, tags, metadata); }
  void info(const LogMessage& message, const LogMetadata& metadata) const { log(LogLevel::info, message, metadata); }
  void notice(const LogMessage& message, const LogMetadataProducer& metadata = {}) const { log(LogLevel::notice, message, metadata); }
  void notice(const LogMessage& message, std::initializer_list<LogTag> tags, const LogMetadataProducer& metadata = {}) const { log(LogLevel::notice, message, tags, metadata); }
  void notice(const LogMessage& message, const LogMetadata& metadata) const { log(LogLevel::notice, message, metadata); }
  void warning(const LogMessage& message, const LogMetadataProducer& metadata = {}) const { log(LogLevel::warning, message, metadata); }
  void warning(const LogMessage& message, std::initializer_list<LogTag> tags, const LogMetadataProducer& metadata = {}) const { log(LogLevel::warning, message, tags, metadata); }
  void warning(const LogMessage& message, const LogMetadata& metadata) const { log(LogLevel::warning, message, metadata); }
  void error(const LogMessage& message, const LogMetadataProducer& metadata = {}) const { log(LogLevel::error, message, metadata); }
  void error(const LogMessage& message, std::initializer_list<LogTag> tags, const LogMetadataProducer& metadata = {}) const { log(LogLevel::error, message, tags, metadata); }
  void error(const LogMessage& message, const LogMetadata& metadata) const { log(LogLevel::error, message, metadata); }
  void critical(const LogMessage& message, const LogMetadataProducer& metadata = {}) const { log(LogLevel::critical, message, metadata); }
  void critical(const LogMessage& message, std::initializer_list<LogTag> tags, const LogMetadataProducer& metadata = {}) const { log(LogLevel::critical, message, tags, metadata); }
  void critical(const LogMessage& message, const LogMetadata& metadata) const { log(LogLevel::critical, message, metadata); }

  void log(LogLevel level, const LogMessage& message, const LogMetadataProducer& metadata = {}) const {
    if (refusedByLevel(level)) return;
    emitEvaluatedMetadata(level, message, {}, nullptr, metadata, CallSiteSource{nullptr, &message.location()});
  }
  void log(LogLevel level, const LogMessage& message, std::span<const LogTag> tags,
           const LogMetadataProducer& metadata = {}) const {
    if (refusedByLevel(level)) return;
    emitEvaluatedMetadata(level, message, tags, nullptr, metadata, CallSiteSource{nullptr, &message.location()});
  }
  void log(LogLevel level, const LogMessage& message, std::initializer_list<LogTag> tags,
           const LogMetadataProducer& metadata = {}) const {
    if (refusedByLevel(level)) return;
    emitEvaluatedMetadata(level, message, std::span<const LogTag>(tags.begin(), tags.size()), nullptr, metadata,
                          CallSiteSource{nullptr, &message.location()});
  }
  void log(LogLevel level, const LogMessage& message, const LogMetadata& metadata) const {
    if (refusedByLevel(level)) return;
    auto ready = [&metadata] { return metadata; };
    emitEvaluatedMetadata(level, message, {}, nullptr, ready, CallSiteSource{nullptr, &message.location()});
  }

  // A named point in time: level notice, message "MARKER " + name, the tag
  // "marker:" + normalised name, "_msl" = {kind: "marker", name}. Its
  // metadata producer runs first, whether or not the marker passes.
  void marker(std::string_view name, const LogMetadataProducer& metadata = {},
              std::source_location location = std::source_location::current()) const;

  // The core emission behind every method above (spans use it too): filter
  // pre-check on the union of the logger's, the scoped and the call's tags;
  // then metadata, then message; then the event goes to the runtime.
  void emit(LogLevel level, const LogMessage& message, std::span<const LogTag> tags,
            const LogMetadataProducer& metadata, const LogCallSite& site) const;

 private:
  // A call site as given, or measured from a source location only once the
  // event passes (measuring takes the lengths of the file and function names).
  struct CallSiteSource {
    const LogCallSite* site;
    const std::source_location* location;
    LogCallSite get() const { return site != nullptr ? *site : LogCallSite::from(*location); }
  };

  // Below every level that can pass: decided here, inline, before anything
  // is evaluated or called (the full filter runs in emitEvaluatedMetadata).
  static bool refusedByLevel(LogLevel level) noexcept {
    return level < detail::logLowestPassingLevel.load(std::memory_order_relaxed);
  }

  void emitEvaluatedMetadata(LogLevel level, const LogMessage& message, std::span<const LogTag> tags,
                             LogMetadata* ready, const LogMetadataProducer& producer, CallSiteSource site) const;
  void emitPassed(LogLevel level, const LogMessage& message, const LogTagSet& callTagSet, LogMetadata* ready,
                  const LogMetadataProducer& producer, CallSiteSource site, const LogConfiguration& configuration,
                  const LogContext* pinnedScope) const;
};

}  // namespace tessaran
