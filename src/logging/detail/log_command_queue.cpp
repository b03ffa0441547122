#include "logging/detail/log_command_queue.h"

#include <algorithm>
#include <thread>

namespace tessaran::detail {

LogCommandQueue::LogCommandQueue(std::size_t capacity) : cells_(std::max<std::size_t>(capacity, 1)) {
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

LogCommandQueue::PutResult LogCommandQueue::put(LogEvent&& event, LogFields&& fields, LogContext::MergePolicy policy) {
  return putWith([&](std::optional<LogCommand>& slot) {
    slot.emplace(std::in_place_type<LogSubmission>, std::move(event), std::move(fields), policy);
  });
}

LogCommandQueue::PutResult LogCommandQueue::put(LogBarrier barrier) {
  return putWith([&barrier](std::optional<LogCommand>& slot) {
    slot.emplace(std::in_place_type<LogBarrier>, std::move(barrier));
  });
}

template <class Fill>
LogCommandQueue::PutResult LogCommandQueue::putWith(Fill&& fill) {
  if (finished_.load(std::memory_order_acquire)) return PutResult::terminated;
  const std::uint64_t size = cells_.size();
  std::uint64_t position = enqueuePosition_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[position % size];
    const std::uint64_t sequence = cell->sequence.load(std::memory_order_acquire);
    const auto difference = static_cast<std::int64_t>(sequence - position);
    if (difference == 0) {
      if (enqueuePosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (difference < 0) {
      return PutResult::dropped;  // the consumer has not freed this cell yet: full
    } else {
      position = enqueuePosition_.load(std::memory_order_relaxed);
    }
  }
  fill(cell->command);
  // Sequentially consistent with the consumer's announcement in take():
  // either the consumer sees this command before it sleeps, or this thread
  // sees that it sleeps and wakes it.
  cell->sequence.store(position + 1, std::memory_order_seq_cst);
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
  const Cell& cell = cells_[dequeuePosition_ % cells_.size()];
  return cell.sequence.load(std::memory_order_seq_cst) == dequeuePosition_ + 1;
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
    Cell& cell = cells_[dequeuePosition_ % cells_.size()];
    work.command = std::move(*cell.command);
    cell.command.reset();
    cell.sequence.store(dequeuePosition_ + cells_.size(), std::memory_order_release);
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
