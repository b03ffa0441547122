// child_process.h: one launched child process, started safely.
//
// Every child of the host starts the same way: by absolute path with
// posix_spawn (never through a shell and never searched in PATH), standard
// input from /dev/null, default signal dispositions and an empty signal mask,
// and no descriptor of the host except the pipes it asks for. The host's
// sockets and files therefore never leak into a tool.
//
// A ChildProcess owns the pid until it has been reaped, and the reading ends of
// its pipes. Destroying one whose child still runs kills (SIGKILL) and reaps it,
// so no zombie outlives its owner. Not thread-safe: one owner at a time.
//
//   auto child = ChildProcess::spawn({.executablePath = "/bin/echo", .arguments = {"hi"}});
//   ... poll child.standardOutput() and child.exitDescriptor() ...
//   std::optional<int> status = child.tryReap();
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaran {

struct ChildProcessOptions {
  enum class Output {
    pipe,      // a pipe whose reading end the ChildProcess holds
    null,      // /dev/null
    inherit,   // the parent's descriptor (for tools that print for a person)
  };

  std::string executablePath;           // absolute; used as argv[0] too
  std::vector<std::string> arguments;   // argv[1...]
  // Absent: the child inherits the parent's environment; present: exactly this.
  std::optional<std::map<std::string, std::string>> environment;
  Output standardOutput = Output::pipe;
  Output standardError = Output::pipe;
  // Appends both outputs to this file instead (device processes that outlive their starter).
  std::optional<std::string> outputFile;
  // Starts the child in a session of its own, detached from the parent's terminal and group.
  bool newSession = false;
};

class ChildProcess {
 public:
  // Launches the child. Fails with std::system_error carrying the errno of the
  // launch (ENOENT for a missing tool, EACCES for one that is not executable).
  static ChildProcess spawn(const ChildProcessOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Reading ends of the pipes, -1 when not piped or already closed.
  int standardOutput() const noexcept { return stdout_; }
  int standardError() const noexcept { return stderr_; }
  void closeStandardOutput() noexcept;
  void closeStandardError() noexcept;

  // A descriptor that polls readable once the child has ended (a pidfd), or -1
  // where the kernel offers none; then call tryReap() on a short period.
  int exitDescriptor() const noexcept { return pidfd_; }

  // Sends a signal unless the child has been reaped already (its pid may be reused then).
  void signal(int signalNumber) noexcept;

  // Reaps the child when it has ended: its status (the exit code, or the number
  // of the signal that ended it), else nothing. After a status, reaped() is true.
  std::optional<int> tryReap() noexcept;
  // Blocks until the child ends and reaps it.
  int waitForExit() noexcept;
  bool reaped() const noexcept { return reaped_; }
  std::optional<int> status() const noexcept { return status_; }

  // Gives up ownership without killing: the child runs on, nobody reaps it
  // here (for a daemon started in a session of its own).
  void release() noexcept;

 private:
  ChildProcess() = default;
  void reset() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
};

// The termination status of a waitpid status word: the exit code of a child
// that exited, the signal number of one a signal ended.
int terminationStatus(int waitStatus) noexcept;

}  // namespace tessaran
