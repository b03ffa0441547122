/*
 * Runs posted tasks and one repeating tick on a single thread. The public methods change a State
 * under its mutex and wake run(), which takes one task or one due tick at a time and calls it with
 * the mutex released, so it may itself post or change the timer. stop() marks the state as
 * stopping and empties it, after which new work is refused.
 */
#include "host_core/capture_queue.h"

#include <pthread.h>

#include <future>

namespace tessaran {

CaptureQueue::CaptureQueue(std::string label) : label_(std::move(label)) {
  // The thread gets the shared state and not `this`, so it can go on after the queue object is
  // destroyed.
  thread_ = std::thread([state = state_] { run(state); });
  {
    std::lock_guard lock(state_->mutex);
    state_->thread = thread_.get_id();
  }
  // Thread names hold 15 characters: keep the end, which tells sessions apart.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

CaptureQueue::~CaptureQueue() {
  contextEnds_.clear();
  shutdown();
  if (!thread_.joinable()) return;
  if (isCurrent()) {
    thread_.detach();  // destroyed by its own task: the thread ends when that task returns
  } else {
    thread_.join();
  }
}

void CaptureQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void CaptureQueue::sync(const std::function<void()>& task) {
  // Waiting here for the queue's own thread would block it forever, so the task runs directly.
  if (isCurrent()) {
    task();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back([&task, done] {
      task();
      done->set_value();
    });
  }
  state_->wake.notify_one();
  finished.wait();  // a task dropped by shutdown() breaks its promise, which ends the wait too
}

void CaptureQueue::setTimer(std::chrono::nanoseconds interval, std::function<void()> tick) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->interval = interval;
    state_->tick = std::move(tick);
    state_->nextTick = std::chrono::steady_clock::now();
  }
  state_->wake.notify_one();
}

void CaptureQueue::cancelTimer() {
  // Declared before the lock, so the old tick's captures are destroyed after the mutex is
  // released. A tick already running is not waited for.
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  dropped.swap(state_->tick);
}

void CaptureQueue::shutdown() { stop(*state_); }

void CaptureQueue::stopWhenContextEnds(const asio::any_io_executor& executor) {
  contextEnds_.emplace_back(executor, [state = state_] { stopAndWait(state); });
}

CaptureQueue::Dropped CaptureQueue::stop(State& state) {
  Dropped dropped;
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    dropped.tick.swap(state.tick);
    dropped.tasks.swap(state.tasks);
  }
  // All: a stopAndWait() caller may wait on the same condition as the thread.
  state.wake.notify_all();
  return dropped;
}

void CaptureQueue::stopAndWait(const std::shared_ptr<State>& state) {
  const Dropped dropped = stop(*state);  // goes once the thread has ended
  // On the queue's own thread the wait could not end, since `ended` is set only after the current
  // task returns.
  if (state->thread == std::this_thread::get_id()) return;
  std::unique_lock lock(state->mutex);
  state->wake.wait(lock, [&] { return state->ended; });
}

void CaptureQueue::run(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (!state->stopping) {
    // Tasks go first: a due tick waits until the list is empty.
    if (!state->tasks.empty()) {
      auto task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
      continue;
    }
    if (state->tick) {
      auto now = std::chrono::steady_clock::now();
      if (now >= state->nextTick) {
        // A copy, so the running tick survives a cancelTimer() or setTimer() made meanwhile.
        auto tick = state->tick;
        state->nextTick += state->interval;
        // With a 16 ms interval and a tick due at 100, running at 105 keeps the rhythm and the
        // next is due at 116. Running at 140 would leave 116 in the past, so the next is due at
        // 156.
        if (state->nextTick < now) state->nextTick = now + state->interval;
        lock.unlock();
        tick();
        tick = nullptr;
        lock.lock();
        continue;
      }
      // A new task, timer or stop ends the wait early, and the loop looks at everything again.
      state->wake.wait_until(lock, state->nextTick);
    } else {
      state->wake.wait(lock);
    }
  }
  state->ended = true;
  state->wake.notify_all();
}

}  // namespace tessaran
