// capture_queue.h: a serial queue on a thread of its own, with one repeating
// timer: where a capture session's frames are made and delivered.
//
// Tasks run one at a time in the order posted; the timer's handler runs on
// the same thread between them, first at once and then every interval (a
// late tick is not made up: the next one is due one interval after it ran).
// shutdown() (or the destructor) drops what has not run yet and ends the
// thread after the task in progress; from a task on the queue itself it only
// asks the thread to end.
//
//   CaptureQueue queue("tessaran.host.iosurface." + udid);
//   queue.setTimer(16'666'666ns, [consumer] { consumer->tick(); });
//   queue.post([consumer] { consumer->didReceiveDamage(); });
//   queue.sync([&] { ... });   // runs on the queue, waits for it
//
// Frames are delivered to handlers that post to an io_context and hold its
// objects. The queue's owner may outlive that context (a task's last
// reference to it ends on the queue), so stopWhenContextEnds(executor) ends
// the queue, waiting for the task in progress, as the context shuts down:
// nothing of the context is touched from the queue after that. A queue that
// also posts to a second context (telemetry on a blocking pool) is tied to
// each: the first to shut down ends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/async/context_shutdown_hook.h"

namespace tessaran {

class CaptureQueue {
 public:
  explicit CaptureQueue(std::string label);
  CaptureQueue(const CaptureQueue&) = delete;
  CaptureQueue& operator=(const CaptureQueue&) = delete;
  ~CaptureQueue();

  const std::string& label() const { return label_; }
  void post(std::function<void()> task);
  // Runs `task` on the queue and waits for it (at once when called on the
  // queue). Does nothing once the queue is shut down.
  void sync(const std::function<void()>& task);
  void setTimer(std::chrono::nanoseconds interval, std::function<void()> tick);
  void cancelTimer();
  void shutdown();
  // Once for each context the queue delivers to, before it does.
  void stopWhenContextEnds(const asio::any_io_executor& executor);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::function<void()> tick;
    std::chrono::nanoseconds interval{0};
    std::chrono::steady_clock::time_point nextTick;
    bool stopping = false;
    bool ended = false;  // the thread left its loop
    std::thread::id thread;
  };
  // What stop() took off the queue; its captures go when the caller lets go
  // of it, outside the queue's lock.
  struct Dropped {
    std::deque<std::function<void()>> tasks;
    std::function<void()> tick;
  };
  // Asks the thread to end and takes the tick and the tasks not yet run.
  static Dropped stop(State& state);
  // stop(), then waits until the thread has left its loop (at once on the
  // queue's own thread).
  static void stopAndWait(const std::shared_ptr<State>& state);
  // The thread keeps the state alive, so a queue destroyed by its own task is safe.
  static void run(std::shared_ptr<State> state);

  std::string label_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
  std::vector<ContextShutdownHook> contextEnds_;
};

}  // namespace tessaran
