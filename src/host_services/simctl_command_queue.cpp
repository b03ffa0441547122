/*
 * Turns command envelopes into planned invocations and runs them, turning away commands that come
 * too fast or while too many are running. perform hands the decision to the strand, where admit
 * checks the bound, filters repeats and asks the builder for a plan; the plan's lines then run off
 * the strand. The latest drag and key are read and written on the strand, which is why even the
 * plain getters go through it. The in-flight count is atomic because it is lowered off the strand.
 */
#include "host_services/simctl_command_queue.h"

#include <asio/strand.hpp>

#include <algorithm>

namespace tessaran {

// Counts one admitted command until it ends, however it ends.
class SimctlCommandQueue::InFlight {
 public:
  // Does not raise the count: admit has already done so on the strand. Exactly one guard must
  // therefore exist for each non-empty plan.
  explicit InFlight(std::shared_ptr<SimctlCommandQueue> queue) : queue_(std::move(queue)) {}
  // A copy would give the same slot back twice.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { queue_->commandsInFlight_.fetch_sub(1); }

 private:
  // Shared ownership keeps the queue, and so the counter, alive until the destructor has lowered
  // it.
  std::shared_ptr<SimctlCommandQueue> queue_;
};

std::shared_ptr<SimctlCommandQueue> SimctlCommandQueue::create(asio::any_io_executor executor,
                                                               SimctlCommandExecutor commandExecutor,
                                                               SimctlCommandBuilder builder, ContinuousNow clock,
                                                               std::chrono::nanoseconds dragInterval,
                                                               std::chrono::nanoseconds keyCoalesceWindow,
                                                               SleepFunction sleep, std::size_t maxCommandsInFlight) {
  // The queue must be owned by a shared_ptr from the start, since its coroutines call
  // shared_from_this(), which throws on an object without such an owner.
  return std::shared_ptr<SimctlCommandQueue>(new SimctlCommandQueue(
      std::move(executor), std::move(commandExecutor), std::move(builder), std::move(clock), dragInterval,
      keyCoalesceWindow, std::move(sleep), maxCommandsInFlight));
}

SimctlCommandQueue::SimctlCommandQueue(asio::any_io_executor executor, SimctlCommandExecutor commandExecutor,
                                       SimctlCommandBuilder builder, ContinuousNow clock,
                                       std::chrono::nanoseconds dragInterval,
                                       std::chrono::nanoseconds keyCoalesceWindow, SleepFunction sleep,
                                       std::size_t maxCommandsInFlight)
    : strand_(asio::make_strand(std::move(executor))),
      executor_(std::move(commandExecutor)),
      builder_(std::move(builder)),
      clock_(std::move(clock)),
      dragInterval_(dragInterval),
      keyCoalesceWindow_(keyCoalesceWindow),
      sleep_(std::move(sleep)),
      maxCommandsInFlight_(maxCommandsInFlight) {}

// A non-empty plan returned from here already holds a slot, which the caller must give back
// through an InFlight.
asio::awaitable<std::optional<SimctlInvocationPlan>> SimctlCommandQueue::decide(
    CommandEnvelope envelope, std::optional<WindowBounds> windowBounds) {
  // Deciding as one step on the strand keeps the bound exact. With a limit of 2 and one command
  // running, two simultaneous arrivals are judged in turn: the first raises the count to 2 and the
  // second is refused.
  return runOnStrand(strand_, [self = shared_from_this(), envelope = std::move(envelope),
                               windowBounds = std::move(windowBounds)] { return self->admit(envelope, windowBounds); });
}

// GCC12-COAWAIT: each awaitable is made in a statement of its own before it is
// awaited; made inside the co_await, its temporaries may be destroyed twice.
asio::awaitable<bool> SimctlCommandQueue::perform(CommandEnvelope envelope, std::optional<WindowBounds> windowBounds) {
  auto self = shared_from_this();
  auto decision = decide(std::move(envelope), std::move(windowBounds));
  auto plan = co_await std::move(decision);
  // False covers a reached bound, a coalesced command and a builder that gave no plan; the caller
  // cannot tell them apart.
  if (!plan) co_return false;
  // An empty plan counts as done but took no slot, so this return must stay ahead of the guard,
  // which would otherwise lower the count for a command never added.
  if (plan->invocations.empty()) co_return true;

  // Off the strand from here: the lines of this plan run in order, while
  // other commands are decided and run meanwhile.
  InFlight inFlight(self);
  for (std::size_t index = 0; index < plan->invocations.size(); ++index) {
    // If a line throws, the remaining lines are skipped and the exception reaches the caller, with
    // the slot still released.
    auto line = self->executor_.run(std::move(plan->invocations[index]));
    co_await std::move(line);
    // Pauses fall between lines and not after the last: three invocations make two pauses.
    if (index + 1 < plan->invocations.size() && plan->interCommandDelay) {
      auto pause = self->sleep_(*plan->interCommandDelay);
      co_await std::move(pause);
    }
  }
  co_return true;
}

asio::awaitable<bool> SimctlCommandQueue::shouldCoalesce(CommandEnvelope envelope) {
  // Asking has an effect: a command answered with false is remembered as the latest, so the same
  // key asked about again within the window gets true.
  return runOnStrand(strand_, [self = shared_from_this(), envelope = std::move(envelope)] {
    return self->coalesce(envelope);
  });
}

asio::awaitable<std::optional<SimctlCommandQueue::Instant>> SimctlCommandQueue::lastDragInstant() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->lastDragInstant_; });
}

asio::awaitable<std::optional<SimctlCommandQueue::KeyEvent>> SimctlCommandQueue::lastKeyEvent() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->lastKeyEvent_; });
}

std::optional<SimctlInvocationPlan> SimctlCommandQueue::admit(const CommandEnvelope& envelope,
                                                              const std::optional<WindowBounds>& windowBounds) {
  // The bound comes first, so that a command turned away is not remembered
  // as the latest drag or key and cannot cause the next one to be dropped.
  if (commandsInFlight_.load() >= maxCommandsInFlight_) return std::nullopt;
  if (coalesce(envelope)) return std::nullopt;
  auto plan = builder_.plan(envelope, windowBounds);
  // Counted here and not in perform, so that no other decision can slip between the check of the
  // bound and the increment.
  if (plan && !plan->invocations.empty()) commandsInFlight_.fetch_add(1);
  return plan;
}

bool SimctlCommandQueue::coalesce(const CommandEnvelope& envelope) {
  const auto now = clock_();
  const auto& payload = envelope.payload;
  switch (payload.commandType()) {
    case CommandType::drag:
      return coalesceDrag(now);
    case CommandType::multiTouch: {
      const auto* touches = payload.as<MultiTouchPayload>();
      bool startsOrEnds = touches != nullptr && std::any_of(touches->events.begin(), touches->events.end(),
                                                            [](const TouchEvent& event) {
                                                              return event.phase == TouchEvent::Phase::began ||
                                                                     event.phase == TouchEvent::Phase::ended ||
                                                                     event.phase == TouchEvent::Phase::cancelled;
                                                            });
      // A touch that begins or ends is never dropped; it restarts the interval.
      if (startsOrEnds) {
        // With an interval of 50 ms, a touch beginning at 100 ms causes a move at 130 to be
        // dropped and lets one at 150 through.
        lastDragInstant_ = now;
        return false;
      }
      // Pure moves share one interval with single-finger drags, so either kind can hold back the
      // other.
      return coalesceDrag(now);
    }
    case CommandType::text:
      if (const auto* text = payload.as<TextPayload>()) return coalesceKey(text->text, now);
      return false;
    case CommandType::key:
      if (const auto* key = payload.as<KeyPayload>()) {
        // The separator keeps pairs apart: code 1 with modifiers 12 gives "1-12", code 11 with
        // modifiers 2 gives "11-2".
        return coalesceKey(std::to_string(key->keyCode) + "-" + std::to_string(key->modifiers), now);
      }
      return false;
    default:
      return false;
  }
}

bool SimctlCommandQueue::coalesceDrag(Instant now) {
  // A dropped drag does not move the instant, so a steady stream still gets through. At 50 ms,
  // drags at 0, 20, 40 and 60 pass at 0 and 60.
  if (lastDragInstant_ && now - *lastDragInstant_ < dragInterval_) return true;
  lastDragInstant_ = now;
  return false;
}

bool SimctlCommandQueue::coalesceKey(std::string key, Instant now) {
  // Just the latest key is remembered, so A, B, A in quick succession all pass. A dropped repeat
  // does not extend the window: at 100 ms, repeats at 0, 60 and 120 pass at 0 and 120.
  if (lastKeyEvent_ && lastKeyEvent_->key == key && now - lastKeyEvent_->instant < keyCoalesceWindow_) return true;
  lastKeyEvent_ = KeyEvent{std::move(key), now};
  return false;
}

}  // namespace tessaran
