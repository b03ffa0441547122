/*
 * Keeps log events in a mutex-guarded deque: write() appends at the back, and readers either copy
 * the contents or, in two of the waits, take events from the front. The first sink trims itself to
 * a capacity; the second signals a condition variable on each write so that waiting threads
 * recheck the buffer.
 */
#include "logging/memory_sink.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tessaran {
namespace {

// The moment `timeoutSeconds` from now; a time-out that is not a positive
// number is already over, and a huge one is capped at a year.
std::chrono::steady_clock::time_point deadlineAfter(double timeoutSeconds) {
  const auto now = std::chrono::steady_clock::now();
  // Written as a negation so that NaN, for which every comparison is false, also returns at once.
  if (!(timeoutSeconds > 0)) return now;
  // The cap keeps the cast to the clock's integer ticks from overflowing: infinity becomes
  // 31,536,000 seconds.
  const double seconds = std::min(timeoutSeconds, 365.0 * 24 * 3600);
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// A capacity of 0 or -5 becomes 1, so write() never drops the event it has just appended.
InMemorySink::InMemorySink(std::int64_t capacity, std::optional<LogFilter> filter,
                           std::optional<LogStringSet> redactionKeys)
    : capacity_(std::max<std::int64_t>(capacity, 1)),
      filter_(std::move(filter)),
      redactionKeys_(std::move(redactionKeys)) {}

void InMemorySink::write(const LogEvent& event) {
  std::lock_guard lock(mutex_);
  buffer_.push_back(event);
  while (static_cast<std::int64_t>(buffer_.size()) > capacity_) buffer_.pop_front();
}

std::vector<LogEvent> InMemorySink::events() const {
  std::lock_guard lock(mutex_);
  return {buffer_.begin(), buffer_.end()};
}

void InMemorySink::clear() {
  std::lock_guard lock(mutex_);
  buffer_.clear();
}

TestSink::TestSink(std::optional<LogFilter> filter, std::optional<LogStringSet> redactionKeys)
    : filter_(std::move(filter)), redactionKeys_(std::move(redactionKeys)) {}

void TestSink::write(const LogEvent& event) {
  {
    std::lock_guard lock(mutex_);
    buffer_.push_back(event);
  }
  // Wakes every waiter, since each may wait for a different condition; the lock is already
  // released, so they need not block on it.
  arrived_.notify_all();
}

std::optional<LogEvent> TestSink::waitForEvent(double timeoutSeconds) {
  const auto deadline = deadlineAfter(timeoutSeconds);
  std::unique_lock lock(mutex_);
  arrived_.wait_until(lock, deadline, [&] { return !buffer_.empty(); });
  if (buffer_.empty()) return std::nullopt;
  LogEvent event = std::move(buffer_.front());
  buffer_.pop_front();
  return event;
}

std::vector<LogEvent> TestSink::waitForEvents(std::int64_t count, double timeoutSeconds) {
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  const auto deadline = deadlineAfter(timeoutSeconds);
  std::unique_lock lock(mutex_);
  // A count of 0 is satisfied immediately and yields an empty result.
  arrived_.wait_until(lock, deadline, [&] { return buffer_.size() >= wanted; });
  // After a time-out with 2 events buffered and 5 wanted, this takes 2.
  const std::size_t taken = std::min(wanted, buffer_.size());
  std::vector<LogEvent> events(std::make_move_iterator(buffer_.begin()),
                               std::make_move_iterator(buffer_.begin() + static_cast<std::ptrdiff_t>(taken)));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(taken));
  return events;
}

bool TestSink::waitForMatch(const std::function<bool(const LogEvent&)>& matches, double timeoutSeconds) const {
  const auto deadline = deadlineAfter(timeoutSeconds);
  std::unique_lock lock(mutex_);
  // The predicate runs under mutex_, so it must not call back into this sink, and it may see the
  // same event repeatedly.
  return arrived_.wait_until(lock, deadline, [&] { return std::any_of(buffer_.begin(), buffer_.end(), matches); });
}

std::vector<LogEvent> TestSink::events() const {
  std::lock_guard lock(mutex_);
  return {buffer_.begin(), buffer_.end()};
}

void TestSink::clear() {
  std::lock_guard lock(mutex_);
  buffer_.clear();
}

}  // namespace tessaran
