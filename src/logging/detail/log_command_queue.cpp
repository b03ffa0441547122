#include "logging/detail/log_command_queue.h"

#include <algorithm>

namespace tessaran::detail {

LogCommandQueue::LogCommandQueue(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

LogCommandQueue::PutResult LogCommandQueue::put(LogCommand command) {
  std::unique_lock lock(mutex_);
  if (finished_) return PutResult::terminated;
  if (count_ == slots_.size()) return PutResult::dropped;
  slots_[(head_ + count_) % slots_.size()].emplace(std::move(command));
  ++count_;
  ++accepted_;
  const bool wake = consumerWaiting_;
  lock.unlock();
  // Waking costs a system call; skip it while the consumer is busy anyway.
  if (wake) available_.notify_one();
  return PutResult::enqueued;
}

bool LogCommandQueue::postControl(LogControl control) {
  std::unique_lock lock(mutex_);
  if (consumerEnded_) return false;
  controls_.push_back({std::move(control), accepted_});
  const bool wake = consumerWaiting_;
  lock.unlock();
  if (wake) available_.notify_one();
  return true;
}

void LogCommandQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  available_.notify_one();
}

LogCommandQueue::Work LogCommandQueue::take() {
  std::unique_lock lock(mutex_);
  consumerWaiting_ = true;
  // Commands accepted before a control always precede it, so a control that
  // is not due yet has a command ahead of it: count_ > 0 holds then.
  available_.wait(lock, [&] { return !controls_.empty() || count_ > 0 || finished_; });
  consumerWaiting_ = false;
  Work work;
  if (!controls_.empty() && controls_.front().position <= taken_) {
    work.control = std::move(controls_.front().control);
    controls_.pop_front();
  } else if (count_ > 0) {
    auto& slot = slots_[head_];
    work.command = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++taken_;
  } else {
    consumerEnded_ = true;
    work.ended = true;
  }
  return work;
}

}  // namespace tessaran::detail
