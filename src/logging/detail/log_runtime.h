// detail/log_runtime.h: the one process-wide logging runtime behind LogSystem.
//
// Every field is guarded by `lock_`, held only to copy or replace fields (and
// to start the consumer thread at bootstrap), never while waiting, while a
// sink runs, or while the sink error handler runs. The consumer thread is the
// only caller of LogManager::handle(), so events reach the manager one at a
// time in acceptance order.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/detail/log_command_queue.h"
#include "logging/log_level.h"
#include "logging/log_manager.h"
#include "logging/log_system.h"

namespace tessaran {

class LogSystem::Runtime {
 public:
  struct SinkErrorState {
    std::uint64_t count = 0;
    std::optional<Date> lastTimestamp;
    std::optional<std::string> lastError;
  };

  struct ShutdownState {
    std::shared_ptr<detail::LogCommandQueue> continuation;
    std::thread task;
    std::shared_ptr<LogManager> manager;
  };

  static Runtime& shared();

  // The stored configuration as the calling thread last saw it: a per-thread
  // copy of the shared pointer, refreshed only when a bootstrap or update has
  // stored a new one since. The reference is valid until this thread's next
  // call; copy the pointer to keep the configuration longer.
  const std::shared_ptr<const LogConfiguration>& cachedConfiguration();

  // The lowest level at which any event can pass the stored configuration
  // (the filter's minimum, lowered by category entries; tag entries only
  // raise it): a log call below it is refused before anything else is
  // looked at. A call that races a configuration update may be decided on
  // either configuration, as it may be anyway.
  static LogLevel lowestPassingLevel() noexcept {
    return detail::logLowestPassingLevel.load(std::memory_order_relaxed);
  }
  std::shared_ptr<const LogConfiguration> configurationSnapshot();

  void bootstrap(LogConfiguration configuration, std::vector<std::shared_ptr<LogSink>> sinks);
  void ensureBootstrapped();
  void updateConfiguration(LogConfiguration configuration);
  void addSink(std::shared_ptr<LogSink> sink);
  // Never waits, never fails; a refused event is counted in `dropped`.
  void enqueue(LogEvent event) { enqueueMoved(std::move(event)); }
  // The same, the event moved straight into the queue (the log calls' way).
  void enqueueMoved(LogEvent&& event);
  // The same with the call's metadata fields, merged into the event's
  // metadata under `policy` on the consumer thread.
  void enqueueMoved(LogEvent&& event, LogFields&& fields, LogContext::MergePolicy policy);
  // Asked by a log call whose event passed the filter, before any of it is
  // built: true when the queue refuses events now (full, or finished), and
  // the event is then counted as dropped. An event that is thrown away
  // anyway costs its caller no producer, no allocation and no copy. False
  // when the runtime has no queue (the enqueue starts it).
  bool dropsWhenFull();
  void flush();
  void shutdown();
  ShutdownState takeShutdownState();

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::map<std::string, std::uint64_t> sinkDroppedCounts();

  void setSinkFactories(SinkFactories factories);
  SinkFactories sinkFactories();
  void setSinkErrorHandler(LogSinkErrorCallback handler);
  void recordSinkError(const std::string& name, const std::exception& error);
  std::vector<SinkErrorSnapshot> sinkErrorSnapshots();
  void resetSinkErrors();

  std::unique_ptr<LogEventStream> events(LogEventStream::BufferingPolicy policy);

  std::optional<std::string> defaultSubsystemOverride();
  void setDefaultSubsystemOverride(std::optional<std::string> subsystem);

  // True on the consumer thread (where waiting for the consumer would deadlock).
  static bool onConsumerThread();

 private:
  Runtime() = default;

  void storeConfiguration(LogConfiguration configuration);  // lock_ held
  // This thread's copy of the current queue (nothing while the runtime does
  // not run), read again when the queue changed or `refresh` asks. Valid
  // until this thread's next call.
  detail::LogCommandQueue* cachedQueue(bool refresh);
  bool running() const { return manager_ && continuation_ && task_.joinable(); }
  std::vector<std::shared_ptr<LogSink>> defaultSinks(const LogConfiguration& configuration);
  // Runs `control` on the consumer; false when there is no consumer to run it.
  bool postControl(detail::LogControl control);
  static void consumeCommands(std::shared_ptr<detail::LogCommandQueue> queue, std::shared_ptr<LogManager> manager);

  std::mutex lock_;
  std::shared_ptr<const LogConfiguration> configuration_ = std::make_shared<const LogConfiguration>();
  std::atomic<std::uint64_t> configurationGeneration_{1};
  // Bumped whenever `continuation_` changes, so that enqueue() can use a
  // per-thread copy of it without taking `lock_` for every event.
  std::atomic<std::uint64_t> streamGeneration_{1};
  std::shared_ptr<LogManager> manager_;
  std::shared_ptr<detail::LogCommandQueue> continuation_;
  std::thread task_;
  std::atomic<std::uint64_t> dropped_{0};
  std::optional<std::string> defaultSubsystemOverride_;
  LogSinkErrorCallback sinkErrorHandler_;
  std::map<std::string, SinkErrorState> sinkErrors_;
  SinkFactories factories_;
};

}  // namespace tessaran
