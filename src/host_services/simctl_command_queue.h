// simctl_command_queue.h: the fallback command backend, through "xcrun simctl".
//
// SimctlCommandQueue drops touch moves and repeated keys that arrive too
// close together, asks the builder for the command's plan, and runs the
// plan's command lines one after another through the executor, pausing
// between them when the plan asks (the two taps of a double tap).
//
// Actor: the decisions (coalescing, the plan, admission) are made on the
// queue's strand one command at a time in arrival order; the command lines run
// off the strand, so while one command waits for its child process or its
// pause, later commands are let in and may finish first. Nothing orders the
// execution of different commands; the lines of one plan always run in order.
//
// At most `maxCommandsInFlight` commands run at once: every command line is a
// child process that may take up to its time-out (60 s for an erase), and the
// commands come from paired devices, so their number is bounded. A command
// over the bound is not accepted (false) and changes nothing.
//
//   auto queue = SimctlCommandQueue::create(io.get_executor(), executor, builder, ContinuousClock::now, 16ms, 30ms);
//   bool accepted = co_await queue->perform(envelope, bounds);   // throws SimctlCommandError
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/deadline.h"
#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "host_core/simctl_command_builder.h"
#include "host_core/simctl_command_executor.h"
#include "host_services/host_server_collaborators.h"

namespace tessaran {

class SimctlCommandQueue : public HostCommandQueue, public std::enable_shared_from_this<SimctlCommandQueue> {
 public:
  using Instant = ContinuousClock::time_point;
  struct KeyEvent {
    std::string key;
    Instant instant;
    bool operator==(const KeyEvent&) const = default;
  };

  static constexpr std::size_t kDefaultMaxCommandsInFlight = 16;

  // `executor` carries the queue's strand; the executor's own blocking
  // executor runs the child processes; `sleep` makes the pauses between lines.
  static std::shared_ptr<SimctlCommandQueue> create(asio::any_io_executor executor,
                                                    SimctlCommandExecutor commandExecutor,
                                                    SimctlCommandBuilder builder, ContinuousNow clock,
                                                    std::chrono::nanoseconds dragInterval,
                                                    std::chrono::nanoseconds keyCoalesceWindow,
                                                    SleepFunction sleep = steadySleep(),
                                                    std::size_t maxCommandsInFlight = kDefaultMaxCommandsInFlight);

  // True: every line of the plan ran and succeeded (a plan without lines
  // included). A command carrying a value that simctl would read as an option
  // (hasOptionLikeValue) fails with SimctlCommandError invalidInvocation
  // before anything runs. False: dropped as too close to the previous one, no plan, or
  // too many commands in flight; nothing ran. Throws the first failing line's
  // error (SimctlCommandError, std::system_error); the rest are not run. A
  // cancellation during a pause ends it with the cancellation.
  asio::awaitable<bool> perform(CommandEnvelope envelope, std::optional<WindowBounds> windowBounds) override;

  // Whether the command is to be dropped as too close to the previous one of
  // its kind; remembers it when kept.
  asio::awaitable<bool> shouldCoalesce(CommandEnvelope envelope);
  // When the last drag or touch move was let through.
  asio::awaitable<std::optional<Instant>> lastDragInstant();
  // The key of the last text or key command let through, and when.
  asio::awaitable<std::optional<KeyEvent>> lastKeyEvent();

 private:
  SimctlCommandQueue(asio::any_io_executor executor, SimctlCommandExecutor commandExecutor,
                     SimctlCommandBuilder builder, ContinuousNow clock, std::chrono::nanoseconds dragInterval,
                     std::chrono::nanoseconds keyCoalesceWindow, SleepFunction sleep, std::size_t maxCommandsInFlight);

  class InFlight;

  // Runs admit() on the strand.
  asio::awaitable<std::optional<SimctlInvocationPlan>> decide(CommandEnvelope envelope,
                                                              std::optional<WindowBounds> windowBounds);

  // strand_ only, below.
  std::optional<SimctlInvocationPlan> admit(const CommandEnvelope& envelope,
                                            const std::optional<WindowBounds>& windowBounds);
  bool coalesce(const CommandEnvelope& envelope);
  bool coalesceDrag(Instant now);
  bool coalesceKey(std::string key, Instant now);

  Strand strand_;
  SimctlCommandExecutor executor_;
  SimctlCommandBuilder builder_;
  ContinuousNow clock_;
  std::chrono::nanoseconds dragInterval_;
  std::chrono::nanoseconds keyCoalesceWindow_;
  SleepFunction sleep_;
  std::size_t maxCommandsInFlight_;
  std::optional<Instant> lastDragInstant_;   // strand_ only
  std::optional<KeyEvent> lastKeyEvent_;     // strand_ only
  // Raised on the strand when a command is admitted, lowered from any thread when it ends.
  std::atomic<std::size_t> commandsInFlight_{0};
};

}  // namespace tessaran
