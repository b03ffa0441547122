// Buffered writing: the buffer's settings and the flush timer that empties
// it when no line has filled it for a while.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/detail/file_sink_parts.h"
#include "logging/file_sink.h"

namespace tessaran {
namespace {

constexpr std::int64_t kMinimumBufferBytes = 4096;

// The delay of the flush timer: whole nanoseconds, capped at a century so
// that an interval too long for any clock stays a very long wait.
std::chrono::nanoseconds flushDelay(double seconds) {
  constexpr double kCap = 100.0 * 365 * 24 * 3600;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::trunc(std::min(seconds, kCap) * 1e9)));
}

// A timer thread per sink, started on the first flush it is asked for. A
// cancelled timer fires at once; a destroyed one never fires.
class ThreadFlushTimer final : public FileSink::FlushTimer {
 public:
  ~ThreadFlushTimer() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      changed_.notify_all();
      thread_.join();
    }
  }

  void start(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + delay;
    fire_ = std::move(fire);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    changed_.notify_all();
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    if (fire_) deadline_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      changed_.wait(lock, stop, [&] { return fire_ != nullptr; });
      if (stop.stop_requested()) return;
      if (!changed_.wait_until(lock, stop, deadline_, [&] { return std::chrono::steady_clock::now() >= deadline_; })) {
        continue;  // re-armed, cancelled or stopping: look again
      }
      auto fire = std::move(fire_);
      fire_ = nullptr;
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> fire_;  // mutex_ only; set while a timer is pending
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<FileSink::FlushTimer> detail::makeThreadFlushTimer() { return std::make_unique<ThreadFlushTimer>(); }

FileSink::Buffering::Buffering(std::int64_t maxBytes, double flushInterval)
    : maxBytes(std::max(maxBytes, kMinimumBufferBytes)), flushInterval(detail::nonNegativeSeconds(flushInterval)) {}

FileSink::Buffering FileSink::Buffering::unclamped(std::int64_t maxBytes, double flushInterval) {
  Buffering buffering;
  buffering.maxBytes = maxBytes;
  buffering.flushInterval = flushInterval;
  return buffering;
}

FileSink::Buffering FileSink::Buffering::decode(const json::JsonReader& reader) {
  return unclamped(reader.get<std::int64_t>("maxBytes"), reader.get<double>("flushInterval"));
}

void FileSink::Buffering::encode(json::JsonWriter& writer) const {
  writer.set("maxBytes", maxBytes);
  writer.set("flushInterval", flushInterval);
}

void FileSink::scheduleFlushIfNeeded() {
  if (!(buffering_.flushInterval > 0) || flushPending_) return;
  if (!timer_) timer_ = environment_.makeTimer();
  flushPending_ = true;
  timer_->start(flushDelay(buffering_.flushInterval), [this] { timerFired(); });
}

void FileSink::timerFired() {
  std::lock_guard lock(mutex_);
  flushLocked();
  flushPending_ = false;
}

}  // namespace tessaran
