/*
 * Runs one planned command line as a blocking child process and turns its outcome into a plain
 * return or an exception. `run` hands the work to the blocking executor, where `runNow` writes the
 * temporary file, starts xcrun and sorts the result: time-out, status 0, or a failure with
 * sanitised text. The temporary file must exist before the child starts, so its guard is created
 * first and spans the whole call.
 */
#include "host_core/simctl_command_executor.h"

#include "base/async/run_on.h"
#include "host_core/process_output_sanitizer.h"
#include "host_core/simctl_runner.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

constexpr int kExecutorFailureTextLength = 240;

std::string descriptionOf(SimctlCommandError::Case errorCase) {
  switch (errorCase) {
    case SimctlCommandError::Case::processFailed:
      return "simctl failed";
    case SimctlCommandError::Case::missingWindowBounds:
      return "missing window bounds";
    case SimctlCommandError::Case::invalidInvocation:
      return "invalid simctl invocation";
    case SimctlCommandError::Case::processTimedOut:
      return "simctl timed out";
  }
  return {};
}

// Removes the invocation's temporary file when the run ends, however it ends.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(const std::optional<SimctlInvocation::TempFile>& file) {
    if (!file) return;
    // Written atomically with mode 0600: the payload may be private, and the
    // temporary folder is shared with other users.
    files::writeFileAtomically(file->path, file->contents);
    // Set only once the write has succeeded, so a guard without a path removes nothing.
    path_ = file->path;
  }
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard() {
    if (!path_) return;
    try {
      files::removeFile(*path_);
    } catch (const std::exception&) {
      // Nothing to do: the command's own outcome is what the caller needs.
    }
  }

 private:
  std::optional<std::string> path_;
};

}  // namespace

SimctlCommandError::SimctlCommandError(Case errorCase) : TypedError(errorCase, descriptionOf(errorCase)) {}

// Bases are initialised before members, so TypedError gets `text` while it is still whole; the
// move into `text_` comes last.
SimctlCommandError::SimctlCommandError(std::int32_t status, std::string text)
    : TypedError(Case::processFailed, text), status_(status), text_(std::move(text)) {}

SimctlCommandError SimctlCommandError::processFailed(std::int32_t status, std::string text) {
  return SimctlCommandError(status, std::move(text));
}

void SimctlCommandExecutor::runNow(const SimctlInvocation& invocation) const {
  TemporaryFileGuard temporaryFile(invocation.temporaryFile);
  // The invocation's own time-out wins: an erase planned with 60 s runs with 60.0, one without a
  // value gets the executor's `timeout`, 2.0 by default.
  auto result = runProcess(HostProcessRunner{.executablePath = "/usr/bin/xcrun",
                                             .arguments = invocation.arguments,
                                             .environment = developerEnvironment(developerDir, currentEnvironment()),
                                             .timeout = timeoutSeconds(invocation.timeout.value_or(timeout))});
  // Tested before the status, so a timed-out run is reported as such whatever status it left.
  if (result.timedOut) throw SimctlCommandError(SimctlCommandError::Case::processTimedOut);
  if (result.status == 0) return;
  throw SimctlCommandError::processFailed(
      result.status, ProcessOutputSanitizer::sanitizeData(result.stderr, kExecutorFailureTextLength, "unknown error"));
}

asio::awaitable<void> SimctlCommandExecutor::run(SimctlInvocation invocation) const {
  // The lambda owns copies of the executor and the invocation, since it may run after this
  // function has returned.
  return runOn(blockingExecutor,
               [executor = *this, invocation = std::move(invocation)] { executor.runNow(invocation); });
}

}  // namespace tessaran
