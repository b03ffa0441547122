// host_instance.h: one host per user, and the way a second launch (or the
// command line) talks to the one that runs.
//
// HostInstanceLock is an flock on host.lock in the runtime folder
// ($XDG_RUNTIME_DIR/tessaran, else ~/.cache/tessaran/run; 0700, ours),
// holding the owner's pid. Only the process that holds it serves; the
// kernel frees it when that process ends, also by a crash.
//
// A serving host also holds host-instance.lock in its data folder, naming
// its pid and its runtime folder. The runtime folder depends on the
// environment (a host started from ssh or cron may have another
// XDG_RUNTIME_DIR or none), the data folder does not: so two hosts never
// serve one data folder, and a second one finds the first's control socket
// through it.
//
// HostControlServer listens beside it on host.sock (0600). A peer of
// another uid is closed at once; a peer must send one line of at most 256
// bytes within 2 s, and gets one answer before the connection closes:
// "activate", "quit", "diagnostics", "factory-reset" or "relaunch" as the
// handler answers them, "error unknown request" for anything else.
// sendHostControlRequest() is the other end.
//
//   auto lock = HostInstanceLock::tryAcquire(runtime, data);   // nullopt: another host runs
//   if (auto other = HostInstanceLock::holder(runtime, data))
//     sendHostControlRequest(other->controlFolder, "activate");
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/deadline.h"

namespace tessaran {

class HostInstanceLock {
 public:
  static constexpr std::string_view kLockFileName = "host.lock";
  static constexpr std::string_view kSocketFileName = "host.sock";
  static constexpr std::string_view kDataFolderLockFileName = "host-instance.lock";

  // Created 0700 when missing; throws std::system_error when it is not a private folder of ours.
  static std::filesystem::path runtimeFolder();

  // The runtime folder's lock alone; nothing when another process holds it.
  static std::optional<HostInstanceLock> tryAcquire(const std::filesystem::path& folder);
  // The pid of the other process that holds the runtime folder's lock, if any.
  static std::optional<pid_t> holder(const std::filesystem::path& folder);

  // What serving needs: the runtime folder's lock, then the data folder's
  // (the data folder is made 0700 when missing). Nothing, and neither held,
  // when another process holds either.
  static std::optional<HostInstanceLock> tryAcquire(const std::filesystem::path& runtimeFolder,
                                                    const std::filesystem::path& dataFolder);

  struct Holder {
    // 0 when the holder has not written its pid yet.
    pid_t pid = 0;
    // Where its control socket is; empty when not known yet.
    std::filesystem::path controlFolder;
    // Found through the data folder's lock: it runs with another runtime folder.
    bool byDataFolder = false;
  };
  // The other process that holds the runtime folder's lock, else the one
  // that holds the data folder's; nothing when neither is held by another.
  static std::optional<Holder> holder(const std::filesystem::path& runtimeFolder,
                                      const std::filesystem::path& dataFolder);

  HostInstanceLock(HostInstanceLock&& other) noexcept;
  HostInstanceLock& operator=(HostInstanceLock&& other) noexcept;
  HostInstanceLock(const HostInstanceLock&) = delete;
  HostInstanceLock& operator=(const HostInstanceLock&) = delete;
  ~HostInstanceLock();

  // The runtime folder: where the control socket goes.
  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  HostInstanceLock(int descriptor, std::filesystem::path folder) : descriptor_(descriptor), folder_(std::move(folder)) {}
  void release() noexcept;

  int descriptor_ = -1;
  int dataDescriptor_ = -1;
  std::filesystem::path folder_;
};

class HostControlServer : public std::enable_shared_from_this<HostControlServer> {
 public:
  static constexpr std::size_t kMaxRequestLength = 256;
  static constexpr auto kRequestDeadline = std::chrono::seconds(2);
  static constexpr std::string_view kUnknownRequest = "error unknown request";

  struct Answer {
    std::string text;
    // Runs once the answer is written (or could not be), such as stopping the host.
    std::function<void()> afterReply;
  };
  // Answers a known request; nothing for an unknown one.
  using Handler = std::function<asio::awaitable<std::optional<Answer>>(std::string request)>;

  // Binds host.sock in the lock's folder (replacing a stale socket: the lock is ours).
  static std::shared_ptr<HostControlServer> listen(const HostInstanceLock& lock, asio::any_io_executor executor,
                                                   Handler handler, SleepFunction sleep = steadySleep());
  ~HostControlServer();

  // Serves until close().
  asio::awaitable<void> serve();
  void close();

 private:
  struct State;
  explicit HostControlServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Sends one request and returns the answer; nothing when no host listens or
// it did not answer within `limit`.
std::optional<std::string> sendHostControlRequest(const std::filesystem::path& folder, std::string_view request,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tessaran
