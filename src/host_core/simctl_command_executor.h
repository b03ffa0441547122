// simctl_command_executor.h: runs one planned simctl command line.
//
// SimctlCommandExecutor is a value. run() writes the invocation's temporary
// file (0600, replaced atomically), runs "xcrun simctl" (under the tool root)
// with exactly the invocation's arguments, DEVELOPER_DIR set in the child's
// environment and the invocation's time-out (else the executor's), and removes
// the temporary file afterwards whatever happened. The child is waited for on
// `blockingExecutor`; the caller resumes on its own executor. Standard output
// is drained and dropped: nothing uses it.
//
//   SimctlCommandExecutor executor{.timeout = 2s, .developerDir = xcode.path,
//                                  .blockingExecutor = blocking.get_executor()};
//   co_await executor.run(plan.invocations.front());   // throws SimctlCommandError
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/typed_error.h"
#include "host_core/process_run_function.h"
#include "host_core/simctl_command_builder.h"

namespace tessaran {

// A failed simctl command line. what() is the failure text of processFailed
// (standard error, sanitised, at most 240 characters plus "..."), or a short
// text of the case; command acknowledgements carry it.
enum class SimctlCommandErrorCase {
  processFailed = 1,
  // Declared for callers that match on them; the builder gives no plan instead.
  missingWindowBounds = 2,
  invalidInvocation = 3,
  processTimedOut = 4,
};

class SimctlCommandError : public TypedError<SimctlCommandErrorCase> {
 public:
  static SimctlCommandError processFailed(std::int32_t status, std::string text);
  explicit SimctlCommandError(Case errorCase);

  std::int32_t status() const noexcept { return status_; }
  const std::string& text() const noexcept { return text_; }

  bool operator==(const SimctlCommandError& other) const {
    return errorCase() == other.errorCase() && status_ == other.status_ && text_ == other.text_;
  }

 private:
  SimctlCommandError(std::int32_t status, std::string text);

  std::int32_t status_ = 0;
  std::string text_;
};

struct SimctlCommandExecutor {
  // For invocations without a time-out of their own.
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  std::optional<std::string> developerDir;
  asio::any_io_executor blockingExecutor;
  ProcessRunFunction runProcess = tessaran::runProcess;

  // Fails with SimctlCommandError (time-out, non-zero status) or
  // std::system_error (the temporary file cannot be written, xcrun cannot be started).
  asio::awaitable<void> run(SimctlInvocation invocation) const;
  // The same, blocking the calling thread.
  void runNow(const SimctlInvocation& invocation) const;
};

}  // namespace tessaran
