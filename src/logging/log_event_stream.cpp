/*
 * Passes log events from a producer to a consumer through one shared State, which the stream and
 * its Continuation both hold, so either may outlive the other. yield() adds under the mutex and
 * wakes waiters without waiting for room, while next() blocks until there is an event or an end.
 * finish() leaves the buffer to be drained and cancel() empties it; whichever ends the stream
 * first runs the termination callback through terminate().
 */
#include "logging/log_event_stream.h"

namespace tessaran {

LogEventStream::YieldResult LogEventStream::State::yield(LogEvent event) {
  std::unique_lock lock(mutex_);
  if (finished_ || cancelled_) return YieldResult::terminated;
  if (policy_.kind != BufferingPolicy::Kind::unbounded && buffer_.size() >= policy_.limit) {
    // A limit of 0 is refused here even for bufferingNewest, because pop_front() on an empty deque
    // is undefined. With bufferingNewest and a limit of 2, yielding A, B and C leaves B and C, and
    // the yield of C reports dropped although C was stored: the loss was A.
    if (policy_.kind == BufferingPolicy::Kind::bufferingOldest || policy_.limit == 0) return YieldResult::dropped;
    buffer_.pop_front();
    buffer_.push_back(std::move(event));
    lock.unlock();
    changed_.notify_all();
    return YieldResult::dropped;
  }
  buffer_.push_back(std::move(event));
  lock.unlock();
  changed_.notify_all();
  return YieldResult::enqueued;
}

// Entered with `lock` held, returns with it released. The callback is moved out under the lock and
// run after it, so it may call back into this state without deadlock.
void LogEventStream::State::terminate(std::unique_lock<std::mutex>& lock) {
  auto callback = std::move(onTermination_);
  onTermination_ = nullptr;
  lock.unlock();
  changed_.notify_all();
  if (callback) callback();
}

void LogEventStream::State::finish() {
  std::unique_lock lock(mutex_);
  if (finished_ || cancelled_) return;
  finished_ = true;
  terminate(lock);
}

void LogEventStream::State::cancel() {
  std::unique_lock lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  buffer_.clear();
  if (finished_) return;  // the callback already ran when the stream finished
  terminate(lock);
}

std::optional<LogEvent> LogEventStream::State::next(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !buffer_.empty() || finished_ || cancelled_; };
  if (timeout) {
    // A timeout gives the same empty result as an ended stream; isFinished() tells the two apart.
    if (!changed_.wait_for(lock, *timeout, ready)) return std::nullopt;
  } else {
    changed_.wait(lock, ready);
  }
  if (buffer_.empty()) return std::nullopt;
  LogEvent event = std::move(buffer_.front());
  buffer_.pop_front();
  return event;
}

bool LogEventStream::State::isFinished() const {
  std::lock_guard lock(mutex_);
  return (finished_ || cancelled_) && buffer_.empty();
}

LogEventStream::YieldResult LogEventStream::Continuation::yield(LogEvent event) { return state_->yield(std::move(event)); }

void LogEventStream::Continuation::finish() { state_->finish(); }

std::pair<std::unique_ptr<LogEventStream>, std::shared_ptr<LogEventStream::Continuation>> LogEventStream::make(
    BufferingPolicy policy, std::function<void()> onTermination) {
  auto state = std::make_shared<State>(policy, std::move(onTermination));
  return {std::unique_ptr<LogEventStream>(new LogEventStream(state)), std::make_shared<Continuation>(state)};
}

LogEventStream::~LogEventStream() { state_->cancel(); }

std::optional<LogEvent> LogEventStream::next() { return state_->next(std::nullopt); }

std::optional<LogEvent> LogEventStream::next(std::chrono::milliseconds timeout) { return state_->next(timeout); }

bool LogEventStream::isFinished() const { return state_->isFinished(); }

void LogEventStream::cancel() { state_->cancel(); }

}  // namespace tessaran
