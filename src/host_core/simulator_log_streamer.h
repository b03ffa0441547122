// simulator_log_streamer.h: streams the system log of booted simulators to
// any number of subscribers, each with its own filter.
//
// For every (UDID, predicate) pair with subscribers the streamer runs one
// child, `xcrun simctl spawn <udid> log stream --style compact [--predicate P]`
// (under the tool root), cuts its standard output into lines and hands every
// line, in the order the child wrote it, to each subscriber of that pair. The
// child starts with the pair's first subscriber and is stopped (SIGTERM, then
// SIGKILL after the grace period, always reaped) when the last one leaves or
// stopAll() runs. When it ends by itself its subscriptions end: finished when
// it exited with status 0, otherwise failed with its standard error (the last
// 4 KiB it wrote, sanitised to one line of 240 characters).
//
// Actor: every operation is an awaitable that runs on the streamer's strand;
// the child's pipes and its exit (a pidfd) are watched on that strand too, so
// lines, ends and stops are ordered by it. The handlers that watch a child
// hold the streamer weakly; destroying the streamer stops its children.
//
// A subscription's lines sit in a backlog until the subscriber reads them. The
// backlog is bounded (Settings::maxBacklogBytes): when a slow subscriber falls
// behind, its oldest lines are dropped and counted (Lines::droppedLines()), so
// one stalled viewer never grows the host's memory without end.
//
//   auto streamer = SimulatorLogStreamer::create(executor);
//   auto subscription = co_await streamer->subscribe(udid, R"(eventMessage CONTAINS "tap")");
//   while (auto line = co_await subscription.lines->next()) forward(*line);
//   if (subscription.lines->end()->kind == SimulatorLogStreamer::End::Kind::failed) ...
//   co_await streamer->unsubscribe(udid, subscription.id);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/strand_actor.h"
#include "host_core/tool_root.h"
#include "platform/process/child_process.h"

namespace tessaran {

class SimulatorLogStreamer : public std::enable_shared_from_this<SimulatorLogStreamer> {
 public:
  // Starts a child; throws (std::system_error) when it cannot be launched.
  using LaunchFunction = std::function<ChildProcess(const ChildProcessOptions&)>;

  struct Settings {
    // Where "/usr/bin/xcrun" is looked up.
    ToolRoot toolRoot = ToolRoot::process();
    // Exported to the child as DEVELOPER_DIR; absent or blank leaves the
    // host's own environment to the child unchanged.
    std::optional<std::string> developerDir;
    // What one subscriber's unread lines may hold before the oldest go.
    std::size_t maxBacklogBytes = 8 * 1024 * 1024;
    // Between SIGTERM and SIGKILL when a child is stopped.
    std::chrono::nanoseconds terminationGrace = std::chrono::seconds(1);
    LaunchFunction launch = ChildProcess::spawn;
  };

  // Why a subscription's lines ended.
  struct End {
    enum class Kind {
      finished,  // unsubscribed, stopped, or the child exited with status 0
      failed,    // the child could not start, or exited with another status
    };
    Kind kind = Kind::finished;
    // failed: one sanitised line (the launch error, or the child's standard error).
    std::string failure;

    static End finished() { return {}; }
    static End failed(std::string text) { return {Kind::failed, std::move(text)}; }
    bool operator==(const End&) const = default;
  };

  // The subscriber's side of one subscription: one reader at a time, from any
  // executor. The streamer writes, the subscriber reads; both are thread-safe.
  class Lines {
   public:
    Lines(asio::any_io_executor executor, std::size_t maxBacklogBytes);
    ~Lines();
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    // The next line (without its newline), waiting for it when none is
    // unread; nothing once the subscription has ended and every line before
    // the end has been read.
    asio::awaitable<std::optional<std::string>> next();
    // Why the subscription ended; nothing while it runs.
    std::optional<End> end() const;
    // Lines dropped unread because the backlog was full.
    std::uint64_t droppedLines() const;

    // Writer side (the streamer). Appends in order, dropping the oldest unread
    // lines beyond the bound; the newest line is always kept.
    void push(std::vector<std::string> lines);
    // Ends the lines once; later ends and pushes change nothing.
    void finish(End end);

   private:
    struct Wakeup;
    // What a line costs in the backlog beyond its bytes (string and queue slot).
    static constexpr std::size_t kLineOverhead = 64;

    const std::size_t maxBacklogBytes_;
    mutable std::mutex mutex_;
    std::deque<std::string> backlog_;  // mutex_
    std::size_t backlogBytes_ = 0;     // mutex_
    std::uint64_t dropped_ = 0;        // mutex_
    std::optional<End> end_;           // mutex_
    std::unique_ptr<Wakeup> wakeup_;
  };

  struct Subscription {
    std::string id;  // a new upper-case UUID
    std::shared_ptr<Lines> lines;
  };

  // Cuts a child's output into lines: at each 0x0A, keeping a carriage return
  // before it. A line that is not UTF-8 is dropped on its own. A line longer
  // than kMaxLineBytes keeps its first kMaxLineBytes (less an incomplete last
  // character) and the rest, up to its newline, is dropped, so a child that
  // never writes a newline cannot grow the buffer. Not thread-safe.
  class LineBuffer {
   public:
    static constexpr std::size_t kMaxLineBytes = 64 * 1024;

    // The complete lines the bytes finish, in order.
    std::vector<std::string> append(std::string_view bytes);
    // The partial last line (when it is UTF-8), emptying the buffer.
    std::vector<std::string> flush();

   private:
    static void emit(std::string_view line, std::vector<std::string>& lines);

    std::string pending_;
    bool discarding_ = false;  // inside an over-long line, until its newline
  };

  static std::shared_ptr<SimulatorLogStreamer> create(asio::any_io_executor executor);
  static std::shared_ptr<SimulatorLogStreamer> create(asio::any_io_executor executor, Settings settings);
  virtual ~SimulatorLogStreamer();

  // Never fails: a UDID that is not a simulator's, or a child that cannot be
  // launched, gives a subscription that has already ended with the failure.
  // A predicate that is blank after trimming adds no --predicate; another is
  // passed untrimmed. Subscribers share a child only when both the UDID and
  // the predicate (exactly as passed) are the same.
  // Virtual, as unsubscribe(), so that a subscriber's tests can hand out lines of their own.
  virtual asio::awaitable<Subscription> subscribe(std::string udid, std::optional<std::string> predicate);
  // Ends that subscription (finished); the last subscriber of a child stops
  // it at once. Unknown UDIDs and ids change nothing.
  virtual asio::awaitable<void> unsubscribe(std::string udid, std::string id);
  // Ends every subscription (finished) and stops every child.
  asio::awaitable<void> stopAll();
  // Subscribers of all the simulator's children.
  asio::awaitable<std::size_t> subscriberCount(std::string udid);
  // True while a child is recorded for the simulator.
  asio::awaitable<bool> isStreaming(std::string udid);

 protected:
  SimulatorLogStreamer(asio::any_io_executor executor, Settings settings);

 private:
  struct StreamerProcess;
  using ProcessPointer = std::shared_ptr<StreamerProcess>;
  using Predicate = std::optional<std::string>;

  // On strand_.
  Subscription addSubscriber(const std::string& udid, const Predicate& predicate);
  void removeSubscriber(const std::string& udid, const std::string& id);
  void stopEveryProcess();
  ProcessPointer ensureProcess(const std::string& udid, const Predicate& predicate);
  ChildProcessOptions processOptions(const std::string& udid, const Predicate& predicate) const;
  bool isCurrent(const StreamerProcess& process) const;
  void deliver(StreamerProcess& process, std::vector<std::string> lines);
  void processDidTerminate(const ProcessPointer& process);

  static asio::awaitable<void> supervise(std::weak_ptr<SimulatorLogStreamer> weak, ProcessPointer process);
  static asio::awaitable<void> readOutput(std::weak_ptr<SimulatorLogStreamer> weak, ProcessPointer process);
  static asio::awaitable<void> drainErrors(ProcessPointer process);
  static asio::awaitable<void> awaitExit(ProcessPointer process);
  static void stop(const ProcessPointer& process);

  asio::any_io_executor executor_;
  Strand strand_;
  const Settings settings_;
  // UDID → predicate as passed → its running child.
  std::map<std::string, std::map<Predicate, ProcessPointer>> processesByUDID_;  // strand_ only
};

}  // namespace tessaran
