// detail/log_command_queue.h: the bounded command stream between the threads
// that log and the runtime's one consumer thread.
//
// Commands (events and flush barriers) go into a ring of fixed capacity,
// allocated once (a bounded multi-producer queue in the manner of D. Vyukov's):
// put() never takes a lock, never waits and never grows the ring; when the
// ring is full the new command is refused and the buffered ones stay.
// A cell's sequence number is kept apart from its command, and the command is
// built in the cell by put() and destroyed by take(): making the queue writes
// the small array of sequences only, so a ring that is never filled costs no
// more pages than it uses (an event is most of a kilobyte; the default ring
// is near a megabyte, faulted in page by page on a start that logs little).
// Producers wake the consumer only when it has announced that it sleeps.
//
// Control work for the log manager (reconfiguration, added sinks, taps) goes
// into a separate list under a mutex, never refused for lack of room, and
// runs once every command accepted before it has been taken: a
// reconfiguration applies from the next event on. Such work comes from the
// program itself, never from outside input.
//
// An event put concurrently with finish() may be accepted and then not
// handled; everything accepted before finish() is handled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <variant>
#include <vector>

#include "logging/log_context.h"
#include "logging/log_event.h"

namespace tessaran {

class LogManager;

namespace detail {

// One command of the stream: an event to handle, or a barrier that the
// consumer resolves when it reaches it.
using LogBarrier = std::shared_ptr<std::promise<void>>;

// An event as a log call hands it over. Metadata the call gave as LogFields
// is merged in on the consumer (complete()), under the policy the call's
// configuration had, so the calling thread builds no map for it.
struct LogSubmission {
  LogEvent event;
  LogFields fields;
  LogContext::MergePolicy policy = LogContext::MergePolicy::replaceWithNew;

  LogEvent& complete() {
    if (!fields.empty()) mergeMetadata(event.metadata, std::move(fields).take(), policy);
    return event;
  }
};

using LogCommand = std::variant<LogSubmission, LogBarrier>;
using LogControl = std::function<void(LogManager&)>;

class LogCommandQueue {
 public:
  enum class PutResult { enqueued, dropped, terminated };

  struct Work {
    std::optional<LogCommand> command;
    LogControl control;
    bool ended = false;
  };

  // Room for `capacity` commands, two at least.
  explicit LogCommandQueue(std::size_t capacity);

  ~LogCommandQueue();
  LogCommandQueue(const LogCommandQueue&) = delete;
  LogCommandQueue& operator=(const LogCommandQueue&) = delete;

  std::size_t capacity() const noexcept { return sequences_.size(); }

  // Never waits: refused when full (dropped) or finished (terminated). An
  // event is moved straight into its cell; a refused one is left as it was.
  PutResult put(LogEvent&& event, LogFields&& fields, LogContext::MergePolicy policy);
  PutResult put(LogBarrier barrier);
  // Whether a put() now would be refused (full, or finished). Producers and
  // the consumer move on meanwhile: a put() right after may decide otherwise.
  bool refusesNow() const noexcept;
  // False once the consumer has ended; the caller then does without.
  bool postControl(LogControl control);
  // No command is accepted from now on; the consumer drains what is buffered.
  void finish();

  // Consumer side (one thread): control work that is due first, then the
  // next command; waits while there is neither. Ended once finished and
  // drained (no control is accepted after that).
  Work take();

 private:
  // Room for one command, left unwritten until a put() builds it there.
  struct Slot {
    alignas(LogCommand) std::byte bytes[sizeof(LogCommand)];
  };
  struct PendingControl {
    LogControl control;
    std::uint64_t position;  // commands claimed before it
  };

  // Claims a cell, has `fill` build the command in its slot, and publishes it.
  template <class Fill>
  PutResult putWith(Fill&& fill);
  LogCommand& commandAt(std::size_t cell) noexcept {
    return *std::launder(reinterpret_cast<LogCommand*>(slots_[cell].bytes));
  }
  bool tryTake(Work& work);
  bool commandReady() const;
  void wakeConsumer();

  // Cell i holds a command for position p (p % capacity == i) when its
  // sequence is p + 1, and is free for position p when it is p.
  std::vector<std::atomic<std::uint64_t>> sequences_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> enqueuePosition_{0};
  alignas(64) std::uint64_t dequeuePosition_ = 0;  // consumer only
  alignas(64) std::atomic<bool> finished_{false};
  std::atomic<bool> consumerSleeping_{false};
  std::atomic<std::uint32_t> wakeups_{0};

  std::mutex controlMutex_;
  std::deque<PendingControl> controls_;  // controlMutex_ only
  bool consumerEnded_ = false;           // controlMutex_ only
  std::atomic<bool> controlsPending_{false};
};

}  // namespace detail
}  // namespace tessaran
