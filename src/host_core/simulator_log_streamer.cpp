#include "host_core/simulator_log_streamer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/unicode/unicode.h"
#include "host_core/host_services_error.h"
#include "host_core/process_output_sanitizer.h"
#include "host_core/process_runner.h"
#include "host_core/simctl_runner.h"

namespace tessaran {
namespace {

constexpr int kFailureTextLength = 240;
constexpr std::string_view kFailureFallback = "unknown error";
// What is kept of a child's standard error for its failure text.
constexpr std::size_t kErrorTailBytes = 4096;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Without a pidfd the child's end is looked for this often.
constexpr auto kReapPeriod = std::chrono::milliseconds(20);

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A descriptor of our own for Asio, which closes what it is given.
int duplicate(int descriptor) {
  int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  return copy;
}

// The failure text of a child that exited with a status other than 0.
std::string failureText(std::string_view errorTail, bool cut) {
  // A tail cut from a longer output may start inside a character.
  if (cut) {
    while (!errorTail.empty() && isContinuationByte(errorTail.front())) errorTail.remove_prefix(1);
  }
  return ProcessOutputSanitizer::sanitizeData(errorTail, kFailureTextLength, kFailureFallback);
}

}  // namespace

// ---------------------------------------------------------------- Lines

// Wakes the reader. A channel of capacity 1 keeps one pending wake-up, so a
// push between the reader's look at the backlog and its wait is never lost.
// (Asio 1.22 cannot buffer a channel of void(error_code) alone.)
struct SimulatorLogStreamer::Lines::Wakeup {
  explicit Wakeup(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

SimulatorLogStreamer::Lines::Lines(asio::any_io_executor executor, std::size_t maxBacklogBytes)
    : maxBacklogBytes_(maxBacklogBytes), wakeup_(std::make_unique<Wakeup>(std::move(executor))) {}

SimulatorLogStreamer::Lines::~Lines() = default;

asio::awaitable<std::optional<std::string>> SimulatorLogStreamer::Lines::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!backlog_.empty()) {
        std::string line = std::move(backlog_.front());
        backlog_.pop_front();
        backlogBytes_ -= line.size() + kLineOverhead;
        co_return line;
      }
      if (end_) co_return std::nullopt;
    }
    co_await wakeup_->channel.async_receive(asio::use_awaitable);
  }
}

std::optional<SimulatorLogStreamer::End> SimulatorLogStreamer::Lines::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

std::uint64_t SimulatorLogStreamer::Lines::droppedLines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void SimulatorLogStreamer::Lines::push(std::vector<std::string> lines) {
  if (lines.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (end_) return;
    for (auto& line : lines) {
      const std::size_t cost = line.size() + kLineOverhead;
      while (!backlog_.empty() && backlogBytes_ + cost > maxBacklogBytes_) {
        backlogBytes_ -= backlog_.front().size() + kLineOverhead;
        backlog_.pop_front();
        ++dropped_;
      }
      backlogBytes_ += cost;
      backlog_.push_back(std::move(line));
    }
  }
  wakeup_->channel.try_send(asio::error_code{}, true);
}

void SimulatorLogStreamer::Lines::finish(End end) {
  {
    std::lock_guard lock(mutex_);
    if (end_) return;
    end_ = std::move(end);
  }
  wakeup_->channel.try_send(asio::error_code{}, true);
}

// ---------------------------------------------------------------- LineBuffer

void SimulatorLogStreamer::LineBuffer::emit(std::string_view line, std::vector<std::string>& lines) {
  if (unicode::isValidUtf8(line)) lines.emplace_back(line);
}

std::vector<std::string> SimulatorLogStreamer::LineBuffer::append(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const bool complete = newline != std::string_view::npos;
    const auto piece = bytes.substr(0, complete ? newline : bytes.size());
    bytes.remove_prefix(complete ? newline + 1 : bytes.size());

    if (discarding_) {
      if (complete) discarding_ = false;
      continue;
    }
    const std::size_t room = kMaxLineBytes - pending_.size();
    if (piece.size() > room) {
      // One byte past the limit shows whether the cut splits a character.
      pending_.append(piece.substr(0, room + 1));
      std::size_t cut = kMaxLineBytes;
      while (cut > 0 && isContinuationByte(pending_[cut])) --cut;
      pending_.resize(cut);
      emit(pending_, lines);
      pending_.clear();
      discarding_ = !complete;
      continue;
    }
    if (!complete) {
      pending_.append(piece);
      break;
    }
    if (pending_.empty()) {
      emit(piece, lines);
    } else {
      pending_.append(piece);
      emit(pending_, lines);
      pending_.clear();
    }
  }
  return lines;
}

std::vector<std::string> SimulatorLogStreamer::LineBuffer::flush() {
  std::vector<std::string> lines;
  if (!pending_.empty()) emit(pending_, lines);
  pending_.clear();
  discarding_ = false;
  return lines;
}

// ---------------------------------------------------------------- the child

struct SimulatorLogStreamer::StreamerProcess {
  StreamerProcess(const Strand& strand, std::string udid, Predicate predicate, ChildProcess launched,
                  std::chrono::nanoseconds grace)
      : udid(std::move(udid)),
        predicate(std::move(predicate)),
        child(std::move(launched)),
        output(strand),
        errorOutput(strand),
        exitWatch(strand),
        killTimer(strand),
        terminationGrace(grace) {
    output.assign(duplicate(child.standardOutput()));
    child.closeStandardOutput();
    errorOutput.assign(duplicate(child.standardError()));
    child.closeStandardError();
    if (child.exitDescriptor() >= 0) exitWatch.assign(duplicate(child.exitDescriptor()));
  }

  const std::string udid;
  const Predicate predicate;
  // Everything below is touched on the streamer's strand only.
  ChildProcess child;
  asio::posix::stream_descriptor output;
  asio::posix::stream_descriptor errorOutput;
  asio::posix::stream_descriptor exitWatch;
  asio::steady_timer killTimer;
  const std::chrono::nanoseconds terminationGrace;
  LineBuffer outputBuffer;
  std::string errorTail;
  bool errorTailCut = false;
  // Set once the streamer has let the child go (last unsubscribe, stopAll,
  // the streamer's end): nothing it writes or how it ends reaches anyone.
  bool stopping = false;
  std::map<std::string, std::shared_ptr<Lines>> subscribers;
};

// ---------------------------------------------------------------- the actor

std::shared_ptr<SimulatorLogStreamer> SimulatorLogStreamer::create(asio::any_io_executor executor) {
  return create(std::move(executor), Settings{});
}

std::shared_ptr<SimulatorLogStreamer> SimulatorLogStreamer::create(asio::any_io_executor executor, Settings settings) {
  return std::shared_ptr<SimulatorLogStreamer>(new SimulatorLogStreamer(std::move(executor), std::move(settings)));
}

SimulatorLogStreamer::SimulatorLogStreamer(asio::any_io_executor executor, Settings settings)
    : executor_(executor), strand_(asio::make_strand(executor)), settings_(std::move(settings)) {}

SimulatorLogStreamer::~SimulatorLogStreamer() {
  // Nothing else can reach the map now. The children are stopped on the
  // strand, where their watchers run; the subscribers end at once.
  std::vector<ProcessPointer> processes;
  for (auto& [udid, byPredicate] : processesByUDID_) {
    for (auto& [predicate, process] : byPredicate) {
      for (auto& [id, lines] : process->subscribers) lines->finish(End::finished());
      process->subscribers.clear();
      processes.push_back(process);
    }
  }
  if (!processes.empty()) {
    asio::post(strand_, [processes = std::move(processes)] {
      for (const auto& process : processes) stop(process);
    });
  }
}

asio::awaitable<SimulatorLogStreamer::Subscription> SimulatorLogStreamer::subscribe(std::string udid,
                                                                                     std::optional<std::string> predicate) {
  return callOnStrand(strand_, shared_from_this(), &SimulatorLogStreamer::addSubscriber, std::move(udid),
                      std::move(predicate));
}

asio::awaitable<void> SimulatorLogStreamer::unsubscribe(std::string udid, std::string id) {
  return callOnStrand(strand_, shared_from_this(), &SimulatorLogStreamer::removeSubscriber, std::move(udid),
                      std::move(id));
}

asio::awaitable<void> SimulatorLogStreamer::stopAll() {
  return callOnStrand(strand_, shared_from_this(), &SimulatorLogStreamer::stopEveryProcess);
}

asio::awaitable<std::size_t> SimulatorLogStreamer::subscriberCount(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    std::size_t count = 0;
    auto found = self->processesByUDID_.find(udid);
    if (found != self->processesByUDID_.end()) {
      for (const auto& [predicate, process] : found->second) count += process->subscribers.size();
    }
    return count;
  });
}

asio::awaitable<bool> SimulatorLogStreamer::isStreaming(std::string udid) {
  return runOnStrand(strand_, [self = shared_from_this(), udid = std::move(udid)] {
    return self->processesByUDID_.contains(udid);
  });
}

SimulatorLogStreamer::Subscription SimulatorLogStreamer::addSubscriber(const std::string& udid,
                                                                       const Predicate& predicate) {
  Subscription subscription{crypto::randomUUID(), std::make_shared<Lines>(executor_, settings_.maxBacklogBytes)};
  // simctl reads words such as "all" and "booted", and a leading "-", as
  // something other than one device: only a UDID may reach it.
  if (!isSimulatorUDID(udid)) {
    subscription.lines->finish(End::failed(HostServicesError::invalidDevice(udid).what()));
    return subscription;
  }
  ProcessPointer process;
  try {
    process = ensureProcess(udid, predicate);
  } catch (const std::exception& error) {
    subscription.lines->finish(
        End::failed(ProcessOutputSanitizer::sanitizeError(error, kFailureTextLength, kFailureFallback)));
    return subscription;
  }
  process->subscribers.emplace(subscription.id, subscription.lines);
  return subscription;
}

SimulatorLogStreamer::ProcessPointer SimulatorLogStreamer::ensureProcess(const std::string& udid,
                                                                         const Predicate& predicate) {
  auto& byPredicate = processesByUDID_[udid];
  if (auto found = byPredicate.find(predicate); found != byPredicate.end()) return found->second;
  ProcessPointer process;
  try {
    process = std::make_shared<StreamerProcess>(strand_, udid, predicate, settings_.launch(processOptions(udid, predicate)),
                                                settings_.terminationGrace);
  } catch (...) {
    if (byPredicate.empty()) processesByUDID_.erase(udid);
    throw;
  }
  byPredicate.emplace(predicate, process);
  std::weak_ptr<SimulatorLogStreamer> weak = weak_from_this();
  // The supervisor catches everything itself; it ends once the child is reaped.
  asio::co_spawn(strand_, supervise(std::move(weak), process), [](std::exception_ptr) {});
  return process;
}

ChildProcessOptions SimulatorLogStreamer::processOptions(const std::string& udid, const Predicate& predicate) const {
  ChildProcessOptions options{
      .executablePath = settings_.toolRoot.resolve("/usr/bin/xcrun"),
      .arguments = {"simctl", "spawn", udid, "log", "stream", "--style", "compact"},
      .standardOutput = ChildProcessOptions::Output::pipe,
      .standardError = ChildProcessOptions::Output::pipe,
  };
  if (predicate && !unicode::trimmed(*predicate).empty()) {
    options.arguments.push_back("--predicate");
    options.arguments.push_back(*predicate);
  }
  if (settings_.developerDir && !unicode::trimmed(*settings_.developerDir).empty()) {
    options.environment = developerEnvironment(settings_.developerDir, currentEnvironment());
  }
  return options;
}

bool SimulatorLogStreamer::isCurrent(const StreamerProcess& process) const {
  if (process.stopping) return false;
  auto byUDID = processesByUDID_.find(process.udid);
  if (byUDID == processesByUDID_.end()) return false;
  auto found = byUDID->second.find(process.predicate);
  return found != byUDID->second.end() && found->second.get() == &process;
}

void SimulatorLogStreamer::deliver(StreamerProcess& process, std::vector<std::string> lines) {
  // Lines of a child that has been let go (and perhaps replaced) reach nobody.
  if (lines.empty() || !isCurrent(process)) return;
  auto last = std::prev(process.subscribers.end());
  for (auto it = process.subscribers.begin(); it != process.subscribers.end(); ++it) {
    it->second->push(it == last ? std::move(lines) : lines);
  }
}

void SimulatorLogStreamer::processDidTerminate(const ProcessPointer& process) {
  if (!isCurrent(*process)) return;
  deliver(*process, process->outputBuffer.flush());
  const int status = process->child.status().value_or(-1);
  End end = status == 0 ? End::finished() : End::failed(failureText(process->errorTail, process->errorTailCut));
  for (auto& [id, lines] : process->subscribers) lines->finish(end);
  process->subscribers.clear();
  auto& byPredicate = processesByUDID_[process->udid];
  byPredicate.erase(process->predicate);
  if (byPredicate.empty()) processesByUDID_.erase(process->udid);
}

void SimulatorLogStreamer::removeSubscriber(const std::string& udid, const std::string& id) {
  auto byUDID = processesByUDID_.find(udid);
  if (byUDID == processesByUDID_.end()) return;
  auto& byPredicate = byUDID->second;
  for (auto it = byPredicate.begin(); it != byPredicate.end(); ++it) {
    const ProcessPointer process = it->second;
    auto subscriber = process->subscribers.find(id);
    if (subscriber == process->subscribers.end()) continue;
    subscriber->second->finish(End::finished());
    process->subscribers.erase(subscriber);
    if (process->subscribers.empty()) {
      // Removed at once: a new subscriber starts a new child, and this one's
      // end and late lines find themselves let go (isCurrent).
      byPredicate.erase(it);
      if (byPredicate.empty()) processesByUDID_.erase(byUDID);
      stop(process);
    }
    return;
  }
}

void SimulatorLogStreamer::stopEveryProcess() {
  auto processesByUDID = std::exchange(processesByUDID_, {});
  for (auto& [udid, byPredicate] : processesByUDID) {
    for (auto& [predicate, process] : byPredicate) {
      for (auto& [id, lines] : process->subscribers) lines->finish(End::finished());
      process->subscribers.clear();
      stop(process);
    }
  }
}

// On the strand: SIGTERM now, SIGKILL after the grace unless the child has been reaped by then.
void SimulatorLogStreamer::stop(const ProcessPointer& process) {
  if (process->stopping) return;
  process->stopping = true;
  if (process->child.reaped()) return;
  process->child.signal(SIGTERM);
  process->killTimer.expires_after(process->terminationGrace);
  process->killTimer.async_wait([process](const asio::error_code& error) {
    if (!error && !process->child.reaped()) process->child.signal(SIGKILL);
  });
}

// ---------------------------------------------------------------- watching a child (on the strand)

asio::awaitable<void> SimulatorLogStreamer::supervise(std::weak_ptr<SimulatorLogStreamer> weak, ProcessPointer process) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto reading = readOutput(weak, process);
    auto draining = drainErrors(process);
    auto exiting = awaitExit(process);
    co_await (std::move(reading) && std::move(draining) && std::move(exiting));
  } catch (const std::exception&) {
    // A watcher failed (it should not): the child must not outlive us unreaped.
  }
  if (!process->child.reaped()) {
    process->child.signal(SIGKILL);
    process->child.waitForExit();
  }
  process->killTimer.cancel();
  if (auto self = weak.lock()) self->processDidTerminate(process);
}

asio::awaitable<void> SimulatorLogStreamer::readOutput(std::weak_ptr<SimulatorLogStreamer> weak, ProcessPointer process) {
  std::vector<char> buffer(kReadChunkBytes);
  for (;;) {
    auto [error, count] = co_await process->output.async_read_some(asio::buffer(buffer), asTuple);
    if (count > 0) {
      auto lines = process->outputBuffer.append(std::string_view(buffer.data(), count));
      if (!lines.empty()) {
        if (auto self = weak.lock()) self->deliver(*process, std::move(lines));
      }
    }
    if (error) break;  // end of file, or the pipe failed: either way no more lines
  }
  process->output.close();
}

asio::awaitable<void> SimulatorLogStreamer::drainErrors(ProcessPointer process) {
  // Read all the time, or a chatty child blocks on a full pipe; only the tail matters.
  std::vector<char> buffer(kErrorTailBytes);
  for (;;) {
    auto [error, count] = co_await process->errorOutput.async_read_some(asio::buffer(buffer), asTuple);
    if (count > 0) {
      process->errorTail.append(buffer.data(), count);
      if (process->errorTail.size() > kErrorTailBytes) {
        process->errorTail.erase(0, process->errorTail.size() - kErrorTailBytes);
        process->errorTailCut = true;
      }
    }
    if (error) break;
  }
  process->errorOutput.close();
}

asio::awaitable<void> SimulatorLogStreamer::awaitExit(ProcessPointer process) {
  if (process->exitWatch.is_open()) {
    auto [error] = co_await process->exitWatch.async_wait(asio::posix::stream_descriptor::wait_read, asTuple);
    (void)error;
  }
  // Without a pidfd (or should it wake early), look on a short period.
  asio::steady_timer timer(process->killTimer.get_executor());
  while (!process->child.tryReap()) {
    timer.expires_after(kReapPeriod);
    auto [error] = co_await timer.async_wait(asTuple);
    (void)error;
  }
  process->exitWatch.close();
}

}  // namespace tessaran
