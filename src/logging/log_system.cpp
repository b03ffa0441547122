/*
 * Owns the process-wide logging runtime and the static LogSystem functions that forward to it.
 * Logging threads put events into a bounded queue; one consumer thread takes them out and passes
 * them to LogManager::handle(), and changes to a running manager travel to that thread as control
 * work. lock_ guards the runtime's pointers, configuration and error records, while two generation
 * counters let each thread keep its own cached configuration and queue and lock only after a
 * change. Calls that need a running runtime bootstrap it on first use, and shutdown() detaches the
 * state before it closes the queue and joins the thread.
 */
#include "logging/log_system.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include "logging/detail/log_runtime.h"

namespace tessaran {

namespace {

// Set by consumeCommands(). flush(), shutdown() and sinkDroppedCounts() return early on this
// thread, where they would otherwise wait for themselves.
thread_local bool tlsOnConsumerThread = false;
// Set while this thread builds the default sinks: a sink that logs from its
// constructor must not start another automatic bootstrap.
thread_local bool tlsInAutomaticBootstrap = false;
// The context bound on this thread by the innermost Binding, null when there is none.
thread_local std::shared_ptr<const LogContext> tlsScopedContext;

}  // namespace

// ---- Runtime ----------------------------------------------------------------

LogSystem::Runtime& LogSystem::Runtime::shared() {
  // Never released: loggers may run during static destruction.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

bool LogSystem::Runtime::onConsumerThread() { return tlsOnConsumerThread; }

// The lock is taken only when the generation differs from the one this thread saw last. The
// reference points into the thread's own cache, and a later call on the same thread may replace
// what it refers to.
const std::shared_ptr<const LogConfiguration>& LogSystem::Runtime::cachedConfiguration() {
  struct Cache {
    std::uint64_t generation = 0;
    std::shared_ptr<const LogConfiguration> configuration;
  };
  thread_local Cache cache;
  const auto generation = configurationGeneration_.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    std::lock_guard guard(lock_);
    cache.configuration = configuration_;
    // Read again under the lock, since another change may have come in after the first load; the
    // number stored then belongs to the configuration just copied. Relaxed order is enough because
    // lock_ already orders the two.
    cache.generation = configurationGeneration_.load(std::memory_order_relaxed);
  }
  return cache.configuration;
}

std::shared_ptr<const LogConfiguration> LogSystem::Runtime::configurationSnapshot() {
  std::lock_guard guard(lock_);
  return configuration_;
}

// The caller holds lock_.
void LogSystem::Runtime::storeConfiguration(LogConfiguration configuration) {
  // The lowest of the global and the category levels: with a global minimum of info and one
  // category at debug, debug is stored, so that the category's debug events are not ruled out by
  // this value.
  LogLevel lowest = configuration.filter.minimumLevel;
  for (const auto& [category, level] : configuration.categoryMinimumLevels) lowest = std::min(lowest, level);
  configuration_ = std::make_shared<const LogConfiguration>(std::move(configuration));
  detail::logLowestPassingLevel.store(lowest, std::memory_order_relaxed);
  // Raised last, after the new configuration is in place, so a thread that notices the new number
  // finds that configuration.
  configurationGeneration_.fetch_add(1, std::memory_order_release);
}

void LogSystem::Runtime::bootstrap(LogConfiguration configuration, std::vector<std::shared_ptr<LogSink>> sinks) {
  std::lock_guard guard(lock_);
  // Logging threads see the new configuration from here on; a manager already running follows only
  // when the consumer reaches the control work posted below.
  storeConfiguration(configuration);
  if (manager_) {
    // Running already: the stream, its capacity and the consumer stay.
    continuation_->postControl([configuration = std::move(configuration), sinks = std::move(sinks)](LogManager& manager) {
      manager.configure(configuration, sinks);
    });
    return;
  }
  manager_ = std::make_shared<LogManager>(configuration, std::move(sinks));
  // A capacity of zero or below becomes 1, before the cast could turn a negative number into a
  // huge size.
  continuation_ = std::make_shared<detail::LogCommandQueue>(
      static_cast<std::size_t>(std::max<std::int64_t>(configuration.streamBufferCapacity, 1)));
  // The thread gets its own shared pointers, so queue and manager outlive the runtime's references
  // to them until the consumer returns.
  task_ = std::thread(consumeCommands, continuation_, manager_);
  // Makes cachedQueue() reload on threads that still remember the earlier state without a queue.
  streamGeneration_.fetch_add(1, std::memory_order_release);
}

// A factory that is not set, or that returns no sink, is passed over, so the list may be empty.
std::vector<std::shared_ptr<LogSink>> LogSystem::Runtime::defaultSinks(const LogConfiguration& configuration) {
  auto factories = sinkFactories();
  std::vector<std::shared_ptr<LogSink>> sinks;
  if (factories.systemLog) {
    if (auto sink = factories.systemLog(configuration.oslogPrivacy)) sinks.push_back(std::move(sink));
  }
  // The text sink on standard output is added only when this environment variable is present, as
  // XCTest sets it for its test processes.
  if (std::getenv("XCTestConfigurationFilePath") != nullptr && factories.standardOutput) {
    if (auto sink = factories.standardOutput(StdoutFormat::text, configuration, LogSystem::sinkErrorReporter("StdoutSink"))) {
      sinks.push_back(std::move(sink));
    }
  }
  return sinks;
}

void LogSystem::Runtime::ensureBootstrapped() {
  if (tlsInAutomaticBootstrap) return;  // the event being built then counts as dropped
  std::shared_ptr<const LogConfiguration> configuration;
  {
    std::lock_guard guard(lock_);
    if (running()) return;
    // Copied so that the lock can be released before defaultSinks() runs: that locks lock_ again
    // through sinkFactories(), and so may a sink that logs from its constructor.
    configuration = configuration_;
  }
  tlsInAutomaticBootstrap = true;
  std::vector<std::shared_ptr<LogSink>> sinks;
  try {
    sinks = defaultSinks(*configuration);
  } catch (...) {
    // A failing factory leaves the runtime without that sink, never the caller with an error.
  }
  tlsInAutomaticBootstrap = false;
  // If defaultSinks() threw, sinks is still empty here and the runtime starts without sinks.
  bootstrap(*configuration, std::move(sinks));
}

// The queue is used outside the lock; the shared pointer keeps it alive if shutdown() detaches it
// meanwhile. False means that there was no queue or that it did not accept the work.
bool LogSystem::Runtime::postControl(detail::LogControl control) {
  std::shared_ptr<detail::LogCommandQueue> queue;
  {
    std::lock_guard guard(lock_);
    queue = continuation_;
  }
  return queue && queue->postControl(std::move(control));
}

void LogSystem::Runtime::updateConfiguration(LogConfiguration configuration) {
  std::shared_ptr<LogManager> manager;
  {
    std::lock_guard guard(lock_);
    storeConfiguration(configuration);
    // Noted before ensureBootstrapped(): when there was no manager yet, the bootstrap picks up the
    // configuration stored above and no control work is needed.
    manager = manager_;
  }
  ensureBootstrapped();
  if (manager) {
    postControl([configuration = std::move(configuration)](LogManager& current) { current.updateConfiguration(configuration); });
  }
}

// Bootstrapping first makes sure there is a queue to post to; if this call starts the runtime, the
// sink joins the default sinks.
void LogSystem::Runtime::addSink(std::shared_ptr<LogSink> sink) {
  ensureBootstrapped();
  postControl([sink = std::move(sink)](LogManager& manager) { manager.addSink(sink); });
}

void LogSystem::Runtime::enqueueMoved(LogEvent&& event) {
  enqueueMoved(std::move(event), LogFields{}, LogContext::MergePolicy::replaceWithNew);
}

// The raw pointer is kept alive by this thread's cache and is good until the thread's next call
// here, which may swap the queue. It is null while the runtime is not running. Passing refresh
// reloads even if the generation looks current.
detail::LogCommandQueue* LogSystem::Runtime::cachedQueue(bool refresh) {
  struct Cache {
    std::uint64_t generation = 0;
    std::shared_ptr<detail::LogCommandQueue> queue;
  };
  thread_local Cache cache;
  if (refresh || cache.generation != streamGeneration_.load(std::memory_order_acquire)) {
    std::lock_guard guard(lock_);
    cache.queue = running() ? continuation_ : nullptr;
    cache.generation = streamGeneration_.load(std::memory_order_relaxed);
  }
  return cache.queue.get();
}

// Counts the drop itself, so after true the caller must neither enqueue the event nor count it
// again. Without a queue the answer is false, which lets enqueueMoved() go on and bootstrap.
bool LogSystem::Runtime::dropsWhenFull() {
  auto* queue = cachedQueue(false);
  if (queue == nullptr || !queue->refusesNow()) return false;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void LogSystem::Runtime::enqueueMoved(LogEvent&& event, LogFields&& fields, LogContext::MergePolicy policy) {
  auto* queue = cachedQueue(false);
  if (queue == nullptr) {
    ensureBootstrapped();
    // The cache may hold the null from before the bootstrap. The queue is still null when a
    // default sink logs while it is being built on this thread, and the event is then counted as
    // dropped below.
    queue = cachedQueue(true);
  }
  if (queue == nullptr ||
      queue->put(std::move(event), std::move(fields), policy) != detail::LogCommandQueue::PutResult::enqueued) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Each round takes control work, a command or neither; neither is the sign that the queue is
// finished, and it ends the loop.
void LogSystem::Runtime::consumeCommands(std::shared_ptr<detail::LogCommandQueue> queue,
                                         std::shared_ptr<LogManager> manager) {
  pthread_setname_np(pthread_self(), "tessaran-log");
  tlsOnConsumerThread = true;
  for (;;) {
    auto work = queue->take();
    if (work.control) {
      try {
        work.control(*manager);
      } catch (...) {
        // Control work only reconfigures the manager; nothing of it may end the consumer.
      }
      continue;
    }
    if (work.command) {
      if (auto* submission = std::get_if<detail::LogSubmission>(&*work.command)) {
        // The submission is turned into its final event here, on the consumer, which spares the
        // logging thread that work.
        manager->handle(submission->complete());
      } else {
        // Wakes the flush() that waits on this barrier; the commands taken before it have been
        // handled by now.
        std::get<detail::LogBarrier>(*work.command)->set_value();
      }
      continue;
    }
    break;
  }
  manager->flushSinks();
}

// On the consumer thread the wait could never end, because only that thread fulfils the barrier.
void LogSystem::Runtime::flush() {
  if (onConsumerThread()) return;
  ensureBootstrapped();
  std::shared_ptr<LogManager> manager;
  std::shared_ptr<detail::LogCommandQueue> queue;
  {
    std::lock_guard guard(lock_);
    manager = manager_;
    queue = continuation_;
  }
  if (!manager) return;
  if (queue) {
    // Shared between this function and the queue, so the same barrier can be offered again after a
    // put() that found no room.
    auto barrier = std::make_shared<std::promise<void>>();
    auto reached = barrier->get_future();
    for (;;) {
      auto result = queue->put(barrier);
      if (result == detail::LogCommandQueue::PutResult::enqueued) {
        reached.wait();
        break;
      }
      // The queue was closed by a shutdown, so the barrier would never be reached; the sinks are
      // still flushed below.
      if (result == detail::LogCommandQueue::PutResult::terminated) break;
      // A barrier is never dropped: wait for the consumer to make room.
      std::this_thread::yield();
    }
  }
  // Runs on the calling thread; the manager's mutex keeps it from overlapping with a write by the
  // consumer.
  manager->flushSinks();
}

// Queue, thread and manager leave together under one lock, so a second shutdown() finds all three
// empty and has nothing to do.
LogSystem::Runtime::ShutdownState LogSystem::Runtime::takeShutdownState() {
  std::lock_guard guard(lock_);
  ShutdownState state;
  state.continuation = std::move(continuation_);
  state.task = std::move(task_);
  state.manager = std::move(manager_);
  continuation_.reset();
  manager_.reset();
  // Sends the threads' cached queues back for a reload, so that they let go of the finished one.
  streamGeneration_.fetch_add(1, std::memory_order_release);
  return state;
}

void LogSystem::Runtime::shutdown() {
  if (onConsumerThread()) return;
  // lock_ is free again before the join. The consumer may need it to finish, for instance when a
  // failing sink reports through recordSinkError(), and holding it here would block both threads.
  auto state = takeShutdownState();
  // Closing the queue lets the consumer leave its loop, without which join() would not return. The
  // taps are finished only after the join, so events handled up to the end can still reach them.
  if (state.continuation) state.continuation->finish();
  if (state.task.joinable()) state.task.join();
  if (state.manager) {
    state.manager->finishTaps();
    state.manager->flushSinks();
  }
}

std::map<std::string, std::uint64_t> LogSystem::Runtime::sinkDroppedCounts() {
  // During a write the consumer already holds the manager's mutex, which the count would lock
  // again.
  if (onConsumerThread()) return {};
  ensureBootstrapped();
  std::shared_ptr<LogManager> manager;
  {
    std::lock_guard guard(lock_);
    manager = manager_;
  }
  // Events still waiting in the queue are not reflected in these counts.
  return manager ? manager->sinkDroppedCounts() : std::map<std::string, std::uint64_t>{};
}

void LogSystem::Runtime::setSinkFactories(SinkFactories factories) {
  std::lock_guard guard(lock_);
  factories_ = std::move(factories);
}

LogSystem::SinkFactories LogSystem::Runtime::sinkFactories() {
  std::lock_guard guard(lock_);
  // Returned as a copy, so that callers run the factories without holding lock_.
  return factories_;
}

void LogSystem::Runtime::setSinkErrorHandler(LogSinkErrorCallback handler) {
  std::lock_guard guard(lock_);
  sinkErrorHandler_ = std::move(handler);
}

void LogSystem::Runtime::recordSinkError(const std::string& name, const std::exception& error) {
  LogSinkErrorCallback handler;
  {
    std::lock_guard guard(lock_);
    // The first error under a name creates its record; sinks that report under the same name share
    // one count.
    auto& state = sinkErrors_[name];
    ++state.count;
    state.lastTimestamp = std::chrono::system_clock::now();
    state.lastError = error.what();
    handler = sinkErrorHandler_;
  }
  // Outside the lock: the handler may call back into LogSystem.
  if (handler) handler(error);
}

std::vector<SinkErrorSnapshot> LogSystem::Runtime::sinkErrorSnapshots() {
  std::lock_guard guard(lock_);
  std::vector<SinkErrorSnapshot> snapshots;
  for (const auto& [name, state] : sinkErrors_) {
    snapshots.push_back({name, state.count, state.lastTimestamp, state.lastError});
  }
  return snapshots;
}

void LogSystem::Runtime::resetSinkErrors() {
  std::lock_guard guard(lock_);
  sinkErrors_.clear();
}

std::unique_ptr<LogEventStream> LogSystem::Runtime::events(LogEventStream::BufferingPolicy policy) {
  ensureBootstrapped();
  const LogUUID id = LogUUID::random();
  // The callback carries just the id and not the continuation, so the two do not keep each other
  // alive. Capturing this is fine because the runtime is never released; after a shutdown the post
  // finds no queue and does nothing.
  auto [stream, continuation] = LogEventStream::make(policy, [this, id] {
    postControl([id](LogManager& manager) { manager.removeTap(id); });
  });
  // The tap is registered by the consumer, so the stream receives only events handled after this
  // control work.
  const bool posted = postControl([id, continuation = continuation](LogManager& manager) { manager.addTap(id, continuation); });
  // Without a queue no event would ever arrive; finishing at once ends the stream instead of
  // leaving its reader waiting.
  if (!posted) continuation->finish();
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(stream);
}

std::optional<std::string> LogSystem::Runtime::defaultSubsystemOverride() {
  std::lock_guard guard(lock_);
  return defaultSubsystemOverride_;
}

void LogSystem::Runtime::setDefaultSubsystemOverride(std::optional<std::string> subsystem) {
  std::lock_guard guard(lock_);
  // No value and an empty one both remove the override, so defaultSubsystem() never has to return
  // an empty override.
  if (subsystem && !subsystem->empty()) {
    defaultSubsystemOverride_ = std::move(subsystem);
  } else {
    defaultSubsystemOverride_.reset();
  }
}

// ---- LogSystem --------------------------------------------------------------

void LogSystem::setSinkFactories(SinkFactories factories) { Runtime::shared().setSinkFactories(std::move(factories)); }

void LogSystem::bootstrap(LogConfiguration configuration, std::vector<std::shared_ptr<LogSink>> sinks) {
  Runtime::shared().bootstrap(std::move(configuration), std::move(sinks));
}

void LogSystem::bootstrap(LogConfiguration configuration, std::span<const LogConfiguration::OverrideSource> overrides,
                          std::vector<std::shared_ptr<LogSink>> sinks) {
  // Applied before the runtime stores the configuration, so the overridden values are the ones in
  // force from the start.
  configuration.applyOverrides(overrides);
  Runtime::shared().bootstrap(std::move(configuration), std::move(sinks));
}

void LogSystem::bootstrapDefault() {
  LogConfiguration configuration(LogLevel::info, false, false);
  std::vector<std::shared_ptr<LogSink>> sinks;
  auto factories = Runtime::shared().sinkFactories();
  if (factories.systemLog) {
    if (auto sink = factories.systemLog(configuration.oslogPrivacy)) sinks.push_back(std::move(sink));
  }
  Runtime::shared().bootstrap(std::move(configuration), std::move(sinks));
}

void LogSystem::bootstrapStdoutJSONLines() {
  LogConfiguration configuration(LogLevel::debug, false, false);
  // Set before the factory call below, which receives this configuration.
  configuration.deterministicJSON = true;
  std::vector<std::shared_ptr<LogSink>> sinks;
  auto factories = Runtime::shared().sinkFactories();
  if (factories.standardOutput) {
    if (auto sink = factories.standardOutput(StdoutFormat::jsonl, configuration, nullptr)) sinks.push_back(std::move(sink));
  }
  Runtime::shared().bootstrap(std::move(configuration), std::move(sinks));
}

void LogSystem::ensureBootstrapped() { Runtime::shared().ensureBootstrapped(); }

void LogSystem::updateConfiguration(LogConfiguration configuration) {
  Runtime::shared().updateConfiguration(std::move(configuration));
}

void LogSystem::addSink(std::shared_ptr<LogSink> sink) { Runtime::shared().addSink(std::move(sink)); }

void LogSystem::flush() { Runtime::shared().flush(); }

void LogSystem::shutdown() { Runtime::shared().shutdown(); }

std::uint64_t LogSystem::droppedEventCount() { return Runtime::shared().dropped(); }

std::map<std::string, std::uint64_t> LogSystem::sinkDroppedCounts() { return Runtime::shared().sinkDroppedCounts(); }

LogConfiguration LogSystem::configuration() { return *Runtime::shared().configurationSnapshot(); }

void LogSystem::setSinkErrorHandler(LogSinkErrorCallback handler) {
  Runtime::shared().setSinkErrorHandler(std::move(handler));
}

LogSinkErrorCallback LogSystem::sinkErrorReporter(std::string name) {
  if (name.empty()) name = "Sink";
  // The callback owns its copy of the name and reaches the runtime through shared(), so a sink may
  // keep it for as long as it likes.
  return [name = std::move(name)](const std::exception& error) { Runtime::shared().recordSinkError(name, error); };
}

std::vector<SinkErrorSnapshot> LogSystem::sinkErrorSnapshots() { return Runtime::shared().sinkErrorSnapshots(); }

void LogSystem::resetSinkErrors() { Runtime::shared().resetSinkErrors(); }

std::unique_ptr<LogEventStream> LogSystem::events(LogEventStream::BufferingPolicy policy) {
  return Runtime::shared().events(policy);
}

// An override set at run time comes first, then the application's identifier, then the fixed
// fallback.
std::string LogSystem::defaultSubsystem() {
  if (auto subsystem = Runtime::shared().defaultSubsystemOverride()) return *subsystem;
  // Where the platform would read the application bundle's identifier.
  if (!kApplicationIdentifier.empty()) return std::string(kApplicationIdentifier);
  return "ModernLogger";
}

void LogSystem::setDefaultSubsystem(std::optional<std::string> subsystem) {
  Runtime::shared().setDefaultSubsystemOverride(std::move(subsystem));
}

// The reference is good only while the current binding lasts; code that needs the context longer
// takes currentShared(), which is null when nothing is bound.
const LogContext& LogSystem::TaskLocalContext::current() {
  return tlsScopedContext ? *tlsScopedContext : LogContext::empty();
}

std::shared_ptr<const LogContext> LogSystem::TaskLocalContext::currentShared() { return tlsScopedContext; }

// Keeps the context that was bound before and the destructor puts it back, so bindings nest. They
// have to end in reverse order and on the thread that made them, since the slot is thread-local.
LogSystem::TaskLocalContext::Binding::Binding(std::shared_ptr<const LogContext> context)
    : previous_(std::exchange(tlsScopedContext, std::move(context))) {}

LogSystem::TaskLocalContext::Binding::~Binding() { tlsScopedContext = std::move(previous_); }

// Binds nothing itself: it merges the given context into the current one and returns the result,
// ready for a Binding.
std::shared_ptr<const LogContext> LogSystem::scopedContext(const LogContext& context,
                                                          std::optional<LogContext::MergePolicy> policy) {
  // The configured policy is looked up even when the caller passes one, because value_or()
  // evaluates its argument first.
  const auto mergePolicy = policy.value_or(Runtime::shared().configurationSnapshot()->metadataMergePolicy);
  return std::make_shared<const LogContext>(TaskLocalContext::current().merging(context, mergePolicy));
}

}  // namespace tessaran
