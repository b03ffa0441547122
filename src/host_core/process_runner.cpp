#include "host_core/process_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/process/child_process.h"

extern char** environ;

namespace tessaran {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTerminationGrace = std::chrono::seconds(1);
// Once the child has ended, how long its outputs are still read: what it
// wrote is in the pipes already, and only a process it left behind (a
// daemon, a background job) can write more. Such a process may hold the
// pipes open for as long as it lives; the run does not wait for it.
constexpr auto kOutputAfterEnd = std::chrono::milliseconds(500);
// Without a pidfd the runner looks for the child's end this often.
constexpr auto kReapPeriod = std::chrono::milliseconds(5);

// now + the time-out taken up to the next whole nanosecond; far-off deadlines
// saturate instead of overflowing the clock.
Clock::time_point deadlineAfter(double seconds) {
  const auto now = Clock::now();
  if (!(seconds > 0)) return now;  // zero, negative and NaN: at once
  const double nanoseconds = std::ceil(seconds * 1e9);
  const double headroom = static_cast<double>((Clock::time_point::max() - now).count());
  if (nanoseconds >= headroom) return Clock::time_point::max();
  return now + std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

// Reads what is available; false at end of file or on a read error.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      into.append(buffer, static_cast<std::size_t>(count));
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads what the pipe holds at this moment and no more: a process that keeps
// writing into it cannot hold the caller.
void takeWhatIsThere(int fd, std::string& into) {
  int available = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &available) != 0) return;
  while (available > 0) {
    const auto before = into.size();
    if (!drain(fd, into)) return;
    available -= static_cast<int>(into.size() - before);
  }
}

int pollTimeoutUntil(std::optional<Clock::time_point> wakeUp) {
  if (!wakeUp) return -1;
  auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*wakeUp - Clock::now()).count();
  if (remaining <= 0) return 0;
  return remaining > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(remaining);
}

}  // namespace

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return environment;
}

HostProcessResult HostProcessRunner::run() const {
  ChildProcess child = ChildProcess::spawn({
      .executablePath = toolRoot.resolve(executablePath),
      .arguments = arguments,
      .environment = environment,
  });

  HostProcessResult result;
  enum class Phase { running, terminating, killing } phase = Phase::running;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = deadlineAfter(*timeout);

  // Set once the child is reaped: the pipes are closed at this point, read or not.
  std::optional<Clock::time_point> outputEnd;
  while (!child.reaped() || child.standardOutput() >= 0 || child.standardError() >= 0) {
    if (!child.reaped() && child.tryReap()) continue;
    if (child.reaped() && !outputEnd) outputEnd = Clock::now() + kOutputAfterEnd;
    if (outputEnd && Clock::now() >= *outputEnd) {
      // What the child wrote is in the pipes even if this thread had no
      // chance to read it in time (a busy machine).
      takeWhatIsThere(child.standardOutput(), result.stdout);
      takeWhatIsThere(child.standardError(), result.stderr);
      child.closeStandardOutput();
      child.closeStandardError();
      break;
    }

    if (!child.reaped() && deadline && Clock::now() >= *deadline) {
      if (phase == Phase::running) {
        result.timedOut = true;
        child.signal(SIGTERM);
        phase = Phase::terminating;
        deadline = Clock::now() + kTerminationGrace;
      } else if (phase == Phase::terminating) {
        child.signal(SIGKILL);
        phase = Phase::killing;
        deadline.reset();
      }
    }

    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {child.standardOutput(), child.standardError()}) {
      if (fd >= 0) fds[count++] = {.fd = fd, .events = POLLIN, .revents = 0};
    }
    std::optional<Clock::time_point> wakeUp = outputEnd;
    if (!child.reaped()) {
      wakeUp = deadline;
      if (child.exitDescriptor() >= 0) {
        fds[count++] = {.fd = child.exitDescriptor(), .events = POLLIN, .revents = 0};
      } else {
        auto next = Clock::now() + kReapPeriod;
        if (!wakeUp || next < *wakeUp) wakeUp = next;
      }
    }
    int ready = ::poll(fds, count, pollTimeoutUntil(wakeUp));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t index = 0; index < count; ++index) {
      if (fds[index].revents == 0) continue;
      if (fds[index].fd == child.standardOutput()) {
        if (!drain(fds[index].fd, result.stdout)) child.closeStandardOutput();
      } else if (fds[index].fd == child.standardError()) {
        if (!drain(fds[index].fd, result.stderr)) child.closeStandardError();
      }
    }
  }
  result.status = child.status().value_or(-1);
  return result;
}

}  // namespace tessaran
