// log_event_stream.h: a stream of log events with one producer and one
// consumer, as handed out by LogSystem::events() (an event tap).
//
// The producer (the log manager) holds the Continuation and puts events in
// without ever waiting; the buffering policy decides what a full buffer
// loses. The consumer owns the LogEventStream and takes events with next();
// destroying it or calling cancel() ends the stream, and the termination
// callback tells the producer side to forget it. finish() on the producer
// side ends the stream after the buffered events have been taken.
//
//   auto tap = LogSystem::events(LogEventStream::BufferingPolicy::bufferingNewest(256));
//   while (auto event = tap->next(std::chrono::seconds(1))) show(*event);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "logging/log_event.h"

namespace tessaran {

class LogEventStream {
 public:
  struct BufferingPolicy {
    enum class Kind { unbounded, bufferingOldest, bufferingNewest };
    Kind kind = Kind::unbounded;
    std::size_t limit = 0;

    static BufferingPolicy unbounded() { return {Kind::unbounded, 0}; }
    // Keeps the first `limit` waiting events; newer ones are refused.
    static BufferingPolicy bufferingOldest(std::size_t limit) { return {Kind::bufferingOldest, limit}; }
    // Keeps the last `limit` waiting events; the oldest one makes room.
    static BufferingPolicy bufferingNewest(std::size_t limit) { return {Kind::bufferingNewest, limit}; }
  };

  enum class YieldResult { enqueued, dropped, terminated };

  class State;

  // The producer's handle; safe to use from any thread.
  class Continuation {
   public:
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    YieldResult yield(LogEvent event);
    // Ends the stream; events already buffered can still be taken.
    void finish();

   private:
    std::shared_ptr<State> state_;
  };

  // A stream and its producer handle; `onTermination` runs once, outside any
  // lock, when the stream ends (finished, cancelled or destroyed).
  static std::pair<std::unique_ptr<LogEventStream>, std::shared_ptr<Continuation>> make(
      BufferingPolicy policy, std::function<void()> onTermination = {});

  ~LogEventStream();
  LogEventStream(const LogEventStream&) = delete;
  LogEventStream& operator=(const LogEventStream&) = delete;

  // The next event; nothing once the stream has ended and is drained.
  std::optional<LogEvent> next();
  // The same, giving up after `timeout`.
  std::optional<LogEvent> next(std::chrono::milliseconds timeout);
  // True when the stream has ended and no event is left.
  bool isFinished() const;
  // Stops listening: buffered events are dropped and the producer sees `terminated`.
  void cancel();

 private:
  explicit LogEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class LogEventStream::State {
 public:
  State(BufferingPolicy policy, std::function<void()> onTermination)
      : policy_(policy), onTermination_(std::move(onTermination)) {}

  YieldResult yield(LogEvent event);
  void finish();
  void cancel();
  std::optional<LogEvent> next(std::optional<std::chrono::milliseconds> timeout);
  bool isFinished() const;

 private:
  // Runs the termination callback once; call without holding mutex_.
  void terminate(std::unique_lock<std::mutex>& lock);

  const BufferingPolicy policy_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<LogEvent> buffer_;
  bool finished_ = false;
  bool cancelled_ = false;
  std::function<void()> onTermination_;
};

}  // namespace tessaran
