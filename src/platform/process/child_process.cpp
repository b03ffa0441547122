/*
 * Launches a child with posix_spawn and keeps its pid, pidfd and pipe ends in a move-only owner.
 * spawn() first collects file actions and attributes, then launches, and only then fills the
 * ChildProcess. From there tryReap() or waitForExit() collects the status once and remembers it.
 * The reaped_ flag ties the methods together: once it is set, no signal is sent and no further
 * wait is made for that pid.
 */
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;

namespace tessaran {
namespace {

// Owns both ends of a pipe, so a throw anywhere in spawn() closes them. Close-on-exec keeps the
// ends out of other children that the process launches at the same time.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  // Hands the reading end to the caller; the -1 left behind stops the destructor from closing it.
  int takeRead() { return std::exchange(fds_[0], -1); }
  void closeRead() {
    if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
  }
  void closeWrite() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }

 private:
  int fds_[2] = {-1, -1};
};

// Frees the spawn structures on every way out of spawn(), exceptions included.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// The posix_spawn family returns its error number instead of setting errno, so the result itself
// goes into the exception.
void check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

// Answers -1 both when the build's headers lack the call and when the running kernel refuses it.
// The launch stands either way, and the owner polls tryReap() instead.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

// An exit with code 3 gives 3 and a death by SIGKILL gives 9, so an exit with code 9 looks the
// same as the latter. A status word that is neither gives -1.
int terminationStatus(int waitStatus) noexcept {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return -1;
}

ChildProcess ChildProcess::spawn(const ChildProcessOptions& options) {
  using Output = ChildProcessOptions::Output;
  std::optional<Pipe> outPipe, errPipe;
  if (!options.outputFile && options.standardOutput == Output::pipe) outPipe.emplace();
  if (!options.outputFile && options.standardError == Output::pipe) errPipe.emplace();

  SpawnSetup setup;
  check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0), "spawn stdin");
  if (options.outputFile) {
    check(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, options.outputFile->c_str(),
                                           O_WRONLY | O_CREAT | O_APPEND, 0600),
          "spawn output file");
    // File actions run in the order they were added, so standard output is already the file when
    // it is duplicated. Sharing one opening keeps both outputs appending to the same file.
    check(posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO), "spawn stderr");
  } else {
    // Output::inherit adds no action, which leaves the parent's descriptor in place. The duplicate
    // made for a pipe does not carry close-on-exec, so it survives into the tool while the
    // original ends close.
    auto attach = [&](Output output, const std::optional<Pipe>& pipe, int target) {
      if (output == Output::pipe) {
        check(posix_spawn_file_actions_adddup2(&setup.actions, pipe->write(), target), "spawn pipe");
      } else if (output == Output::null) {
        check(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0), "spawn null");
      }
    };
    attach(options.standardOutput, outPipe, STDOUT_FILENO);
    attach(options.standardError, errPipe, STDERR_FILENO);
  }
  // Every other descriptor of the host closes in the child, whatever its
  // close-on-exec flag says: sockets opened by libraries without the flag too.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1), "spawn closefrom");

  // Ignored signals survive exec; the child starts from the defaults instead.
  sigset_t defaults, empty;
  sigfillset(&defaults);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults), "spawn signals");
  check(posix_spawnattr_setsigmask(&setup.attributes, &empty), "spawn mask");
  check(posix_spawnattr_setflags(&setup.attributes, flags), "spawn flags");

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.executablePath.c_str()));
  for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environmentLines;
  std::vector<char*> envp;
  char** environment = environ;
  if (options.environment) {
    // All lines are built before any pointer is taken: a growing vector moves its strings, which
    // would leave earlier pointers dangling.
    for (const auto& [name, value] : *options.environment) environmentLines.push_back(name + "=" + value);
    for (auto& line : environmentLines) envp.push_back(line.data());
    envp.push_back(nullptr);
    environment = envp.data();
  }

  pid_t pid = -1;
  int result = ::posix_spawn(&pid, options.executablePath.c_str(), &setup.actions, &setup.attributes, argv.data(),
                             environment);
  if (result != 0) throw std::system_error(result, std::generic_category(), "cannot launch " + options.executablePath);

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = openPidfd(pid);
  if (outPipe) {
    // The parent must drop its writing end, or the reading end would never report end of file
    // after the child closes its own.
    outPipe->closeWrite();
    child.stdout_ = outPipe->takeRead();
  }
  if (errPipe) {
    errPipe->closeWrite();
    child.stderr_ = errPipe->takeRead();
  }
  return child;
}

// The members start from their defaults, so the reset() inside the assignment finds nothing to
// kill or close.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child owned until now is killed and reaped before the other one is taken over.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdout_ = std::exchange(other.stdout_, -1);
    stderr_ = std::exchange(other.stderr_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() noexcept {
  // An empty or moved-from object has pid -1, which must not reach kill() or waitpid(): there it
  // means every process that may be signalled, or any child.
  if (pid_ > 0 && !reaped_) {
    signal(SIGKILL);
    waitForExit();
  }
  closeStandardOutput();
  closeStandardError();
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  pid_ = -1;
}

void ChildProcess::closeStandardOutput() noexcept {
  if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
}

void ChildProcess::closeStandardError() noexcept {
  if (stderr_ >= 0) ::close(std::exchange(stderr_, -1));
}

void ChildProcess::signal(int signalNumber) noexcept {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, signalNumber);
}

// Never blocks. Repeated calls return the remembered status, because a second waitpid could not
// find the child any more.
std::optional<int> ChildProcess::tryReap() noexcept {
  if (reaped_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int waitStatus = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &waitStatus, WNOHANG);
  } while (result < 0 && errno == EINTR);
  // Zero means the child is still running; a negative result goes on and counts as reaped with
  // status -1.
  if (result == 0) return std::nullopt;
  reaped_ = true;
  // Reaped by someone else (SIGCHLD ignored): no status was observed.
  status_ = result == pid_ ? terminationStatus(waitStatus) : -1;
  return status_;
}

int ChildProcess::waitForExit() noexcept {
  if (reaped_) return *status_;
  int waitStatus = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &waitStatus, 0);
  } while (result < 0 && errno == EINTR);
  reaped_ = true;
  status_ = result == pid_ ? terminationStatus(waitStatus) : -1;
  return *status_;
}

// Marking the child as reaped makes reset() skip the kill and the wait; the pidfd and the pipe
// ends are still closed. The status of -1 stands for one that was never observed.
void ChildProcess::release() noexcept {
  reaped_ = true;
  status_ = -1;
  reset();
}

}  // namespace tessaran
