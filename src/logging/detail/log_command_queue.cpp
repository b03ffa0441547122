#include "logging/detail/log_command_queue.h"

#include <algorithm>
#include <thread>

namespace tessaran::detail {

// The slots are default-initialised (not value-initialised): their memory is
// taken and left untouched. Two cells at least: in a ring of one, the
// sequence of a filled cell (p + 1) would read as free for the next position.
LogCommandQueue::LogCommandQueue(std::size_t capacity)
    : sequences_(std::max<std::size_t>(capacity, 2)), slots_(new Slot[sequences_.size()]) {
  for (std::size_t i = 0; i < sequences_.size(); ++i) sequences_[i].store(i, std::memory_order_relaxed);
}

LogCommandQueue::~LogCommandQueue() {
  // Nobody puts any more: the commands still buffered are those from the
  // consumer's position on, up to the first cell not published.
  const std::size_t size = sequences_.size();
  for (std::uint64_t position = dequeuePosition_;
       position - dequeuePosition_ < size &&
       sequences_[position % size].load(std::memory_order_acquire) == position + 1;
       ++position) {
    commandAt(position % size).~LogCommand();
  }
}

LogCommandQueue::PutResult LogCommandQueue::put(LogEvent&& event, LogFields&& fields, LogContext::MergePolicy policy) {
  return putWith([&](void* slot) {
    ::new (slot) LogCommand(std::in_place_type<LogSubmission>, std::move(event), std::move(fields), policy);
  });
}

LogCommandQueue::PutResult LogCommandQueue::put(LogBarrier barrier) {
  return putWith(
      [&barrier](void* slot) { ::new (slot) LogCommand(std::in_place_type<LogBarrier>, std::move(barrier)); });
}

bool LogCommandQueue::refusesNow() const noexcept {
  if (finished_.load(std::memory_order_acquire)) return true;
  const std::uint64_t position = enqueuePosition_.load(std::memory_order_relaxed);
  const std::uint64_t sequence = sequences_[position % sequences_.size()].load(std::memory_order_acquire);
  // As put() reads it: a cell the consumer has not freed yet for this position.
  return static_cast<std::int64_t>(sequence - position) < 0;
}

template <class Fill>
LogCommandQueue::PutResult LogCommandQueue::putWith(Fill&& fill) {
  if (finished_.load(std::memory_order_acquire)) return PutResult::terminated;
  const std::uint64_t size = sequences_.size();
  std::uint64_t position = enqueuePosition_.load(std::memory_order_relaxed);
  std::size_t cell;
  for (;;) {
    cell = position % size;
    const std::uint64_t sequence = sequences_[cell].load(std::memory_order_acquire);
    const auto difference = static_cast<std::int64_t>(sequence - position);
    if (difference == 0) {
      if (enqueuePosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (difference < 0) {
      return PutResult::dropped;  // the consumer has not freed this cell yet: full
    } else {
      position = enqueuePosition_.load(std::memory_order_relaxed);
    }
  }
  fill(static_cast<void*>(slots_[cell].bytes));
  // Sequentially consistent with the consumer's announcement in take():
  // either the consumer sees this command before it sleeps, or this thread
  // sees that it sleeps and wakes it.
  sequences_[cell].store(position + 1, std::memory_order_seq_cst);
  if (consumerSleeping_.load(std::memory_order_seq_cst)) wakeConsumer();
  return PutResult::enqueued;
}

void LogCommandQueue::wakeConsumer() {
  wakeups_.fetch_add(1, std::memory_order_release);
  wakeups_.notify_one();
}

bool LogCommandQueue::postControl(LogControl control) {
  {
    std::lock_guard lock(controlMutex_);
    if (consumerEnded_) return false;
    controls_.push_back({std::move(control), enqueuePosition_.load(std::memory_order_acquire)});
    controlsPending_.store(true, std::memory_order_release);
  }
  wakeConsumer();
  return true;
}

void LogCommandQueue::finish() {
  finished_.store(true, std::memory_order_release);
  wakeConsumer();
}

bool LogCommandQueue::commandReady() const {
  return sequences_[dequeuePosition_ % sequences_.size()].load(std::memory_order_seq_cst) == dequeuePosition_ + 1;
}

bool LogCommandQueue::tryTake(Work& work) {
  if (controlsPending_.load(std::memory_order_acquire)) {
    std::lock_guard lock(controlMutex_);
    // Commands claimed before a control come first.
    if (!controls_.empty() && controls_.front().position <= dequeuePosition_) {
      work.control = std::move(controls_.front().control);
      controls_.pop_front();
      controlsPending_.store(!controls_.empty(), std::memory_order_release);
      return true;
    }
  }
  if (commandReady()) {
    const std::size_t cell = dequeuePosition_ % sequences_.size();
    LogCommand& command = commandAt(cell);
    work.command.emplace(std::move(command));
    command.~LogCommand();
    sequences_[cell].store(dequeuePosition_ + sequences_.size(), std::memory_order_release);
    ++dequeuePosition_;
    return true;
  }
  if (finished_.load(std::memory_order_acquire)) {
    // Finished: wait only for commands whose cells were claimed but are not written yet.
    if (dequeuePosition_ < enqueuePosition_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(controlMutex_);
    if (!controls_.empty()) {
      work.control = std::move(controls_.front().control);
      controls_.pop_front();
      controlsPending_.store(!controls_.empty(), std::memory_order_release);
      return true;
    }
    consumerEnded_ = true;
    work.ended = true;
    return true;
  }
  return false;
}

LogCommandQueue::Work LogCommandQueue::take() {
  Work work;
  for (int spin = 0;; ++spin) {
    if (tryTake(work)) return work;
    // Logging comes in bursts: look again a few times before sleeping, so
    // that the threads that log rarely pay for waking the consumer.
    if (spin < 16) {
      std::this_thread::yield();
      continue;
    }
    const std::uint32_t ticket = wakeups_.load(std::memory_order_acquire);
    consumerSleeping_.store(true, std::memory_order_seq_cst);
    if (tryTake(work)) {
      consumerSleeping_.store(false, std::memory_order_relaxed);
      return work;
    }
    wakeups_.wait(ticket, std::memory_order_acquire);
    consumerSleeping_.store(false, std::memory_order_relaxed);
    spin = 0;
  }
}

}  // namespace tessaran::detail
