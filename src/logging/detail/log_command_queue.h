// detail/log_command_queue.h: the bounded command stream between the threads
// that log and the runtime's one consumer thread.
//
// Commands (events and flush barriers) go into a ring of fixed capacity,
// allocated once: put() never waits and never grows the ring; when it is
// full the new command is refused and the buffered ones stay. Control work
// for the log manager (reconfiguration, added sinks, taps) goes into a
// separate list, never refused for lack of room, and runs once every command
// accepted before it has been taken: a reconfiguration applies from the next
// event on. Such work comes from the program itself, never from outside input.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "logging/log_event.h"

namespace tessaran {

class LogManager;

namespace detail {

// One command of the stream: an event to handle, or a barrier that the
// consumer resolves when it reaches it.
using LogBarrier = std::shared_ptr<std::promise<void>>;
using LogCommand = std::variant<LogEvent, LogBarrier>;
using LogControl = std::function<void(LogManager&)>;

class LogCommandQueue {
 public:
  enum class PutResult { enqueued, dropped, terminated };

  struct Work {
    std::optional<LogCommand> command;
    LogControl control;
    bool ended = false;
  };

  explicit LogCommandQueue(std::size_t capacity);

  std::size_t capacity() const noexcept { return slots_.size(); }

  // Never waits: refused when full (dropped) or finished (terminated).
  PutResult put(LogCommand command);
  // False once the consumer has ended; the caller then does without.
  bool postControl(LogControl control);
  // No command is accepted from now on; the consumer drains what is buffered.
  void finish();

  // Consumer side: waits for control work first, then the next command; ended
  // once finished and drained (no control is accepted after that).
  Work take();

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::optional<LogCommand>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  struct PendingControl {
    LogControl control;
    std::uint64_t position;  // commands accepted before it
  };
  std::deque<PendingControl> controls_;
  std::uint64_t accepted_ = 0;
  std::uint64_t taken_ = 0;
  bool finished_ = false;
  bool consumerEnded_ = false;
  bool consumerWaiting_ = false;
};

}  // namespace detail
}  // namespace tessaran
