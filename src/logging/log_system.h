// log_system.h: the process-wide logging runtime and its services.
//
// LogSystem is a namespace-like class of static operations on one runtime
// object, created on first use and never released. The runtime holds the
// current LogConfiguration, the one LogManager, a bounded command stream and
// the single consumer thread that drains it. Loggers (Log) build events on
// their own thread and hand them to the runtime without waiting; an event
// that finds the stream full is dropped and counted (droppedEventCount).
//
// Every operation may be called from any thread. Logging starts itself with
// the default sinks on first use; the application bootstraps explicitly at
// start-up:
//
//   installStandardLogSinks();                      // registers the sink factories (the sinks' module)
//   LogSystem::bootstrapDefault();                  // info and above to the system log
//   LogSystem::setDefaultSubsystem("io.tessaran.TessaranHost");
//   ...
//   LogSystem::shutdown();                          // at exit: delivers what was accepted, flushes
//
// flush(), shutdown() and sinkDroppedCounts() block the calling thread until
// the consumer has done the work; sinks must not call them.
//
// Scoped context: LogSystem::withContext(context, policy, operation) binds a
// merged context to the calling thread while `operation` runs; every event
// logged there carries it. Work posted or spawned through an Asio executor
// keeps the context of its poster when it goes through the helpers of
// log_context_asio.h (postWithLogContext, spawnWithLogContext, withLogContext).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "logging/log_configuration.h"
#include "logging/log_context.h"
#include "logging/log_event.h"
#include "logging/log_event_stream.h"
#include "logging/log_sink.h"
#include "logging/log_text_style.h"

namespace tessaran {

namespace detail {
// The lowest level at which any event can pass the stored configuration
// (the filter's minimum, lowered by category entries; tag entries only
// raise it), kept by LogSystem::Runtime. A log call below it ends inline,
// before any call into the runtime: the cost of a refused call is this one
// load and comparison. Trace until a configuration is stored, which lets
// every call through to the full decision.
inline std::atomic<LogLevel> logLowestPassingLevel{LogLevel::trace};
}  // namespace detail

struct LogSinkEntry;

class LogSystem {
 public:
  LogSystem() = delete;

  class Runtime;
  using SinkEntry = LogSinkEntry;

  // The application id the default subsystem falls back to.
  static constexpr std::string_view kApplicationIdentifier = "io.tessaran.TessaranHost";

  // How the runtime makes the sinks of its ready-made and automatic
  // bootstraps. The sinks' module registers these; until it does, those
  // bootstraps install no sink (events are still filtered, counted and
  // handed to taps).
  struct SinkFactories {
    // The system-log sink with this privacy and no filter of its own.
    std::function<std::shared_ptr<LogSink>(LogPrivacy privacy)> systemLog;
    // A standard-output sink in `format` with `configuration`, the default
    // formatter, no filter, no redaction keys, the process's standard output
    // and `onError` (may be empty).
    std::function<std::shared_ptr<LogSink>(StdoutFormat format, const LogConfiguration& configuration,
                                           LogSinkErrorCallback onError)>
        standardOutput;
  };
  static void setSinkFactories(SinkFactories factories);

  // Starts the runtime, or replaces a running one's configuration and sinks.
  static void bootstrap(LogConfiguration configuration, std::vector<std::shared_ptr<LogSink>> sinks);
  // The override sources applied in order to a copy of the configuration first.
  static void bootstrap(LogConfiguration configuration, std::span<const LogConfiguration::OverrideSource> overrides,
                        std::vector<std::shared_ptr<LogSink>> sinks);
  // Info and above, no source locations, no execution context; one system-log sink.
  static void bootstrapDefault();
  // Debug and above with deterministic JSON; one standard-output sink writing JSON lines.
  static void bootstrapStdoutJSONLines();
  static void bootstrapStandardOutput() { bootstrapStdoutJSONLines(); }
  // Starts the runtime with the stored configuration and the default sinks
  // (the system-log sink, plus a text standard-output sink when the
  // environment holds XCTestConfigurationFilePath) unless it runs.
  static void ensureBootstrapped();
  static void startIfNeeded() { ensureBootstrapped(); }

  static void updateConfiguration(LogConfiguration configuration);
  static void addSink(std::shared_ptr<LogSink> sink);
  // Returns once every event accepted before the call has been written, and
  // the sinks have been flushed.
  static void flush();
  // Delivers what was accepted, flushes the sinks twice, ends every tap; the
  // next event starts the runtime again with the default sinks.
  static void shutdown();

  static std::uint64_t droppedEventCount();
  static std::map<std::string, std::uint64_t> sinkDroppedCounts();
  // A copy of the stored configuration.
  static LogConfiguration configuration();

  // Sink error records.
  static void setSinkErrorHandler(LogSinkErrorCallback handler);
  // The callback a sink reports its failures through; "" records under "Sink".
  static LogSinkErrorCallback sinkErrorReporter(std::string name);
  static std::vector<SinkErrorSnapshot> sinkErrorSnapshots();
  static void resetSinkErrors();

  // A stream of the events as the sinks see them (after the configuration's
  // filter, the rate limits and the configuration's redaction). Events
  // accepted right after the call may not reach it.
  static std::unique_ptr<LogEventStream> events(
      LogEventStream::BufferingPolicy policy = LogEventStream::BufferingPolicy::unbounded());

  // The override set by setDefaultSubsystem, else the application id.
  static std::string defaultSubsystem();
  // A present, non-empty text becomes the override; nothing or "" clears it.
  static void setDefaultSubsystem(std::optional<std::string> subsystem);

  // The context bound to the running thread (or the work it runs).
  struct TaskLocalContext {
    static const LogContext& current();
    static std::shared_ptr<const LogContext> currentShared();

    // Binds `context` to this thread until destroyed, then restores the
    // previous binding. Bindings nest; destroy them in reverse order.
    class Binding {
     public:
      explicit Binding(std::shared_ptr<const LogContext> context);
      ~Binding();
      Binding(const Binding&) = delete;
      Binding& operator=(const Binding&) = delete;

     private:
      std::shared_ptr<const LogContext> previous_;
    };
  };
  static const LogContext& currentContext() { return TaskLocalContext::current(); }

  // The current scoped context merged with `context` (current = existing
  // side) under `policy`, or the configuration's merge policy when none.
  static std::shared_ptr<const LogContext> scopedContext(const LogContext& context,
                                                         std::optional<LogContext::MergePolicy> policy);

  // Runs `operation` with the merged context bound; its result or exception
  // passes through, and the previous context is back afterwards.
  template <class Operation>
  static decltype(auto) withContext(const LogContext& context, std::optional<LogContext::MergePolicy> policy,
                                    Operation&& operation) {
    TaskLocalContext::Binding binding(scopedContext(context, policy));
    return std::forward<Operation>(operation)();
  }
  template <class Operation>
  static decltype(auto) withContext(const LogContext& context, Operation&& operation) {
    return withContext(context, std::nullopt, std::forward<Operation>(operation));
  }
};

}  // namespace tessaran
