/*
 * Turns the main window's commands into coroutines on the runtime's executor. A command without an
 * answer is spawned and forgotten; one with an answer is wrapped so that its result is posted back
 * to the context object's thread and given to the callback there. Clipboard, settings window and
 * application opening skip the executor and act directly on the calling thread. Opening an
 * application first resolves its path on disk and checks that it lies below the tool root.
 */
#include "host_app/ui/runtime_workspace_actions.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "host_app/host_runtime.h"
#include "host_app/ui/menu_bar_rules.h"
#include "host_app/ui/scene_manager.h"

namespace tessaran {
namespace {

// Runs `work` on the runtime's executor and hands its value to `done` on the
// main thread, unless the context has gone meanwhile.
template <class T, class Done>
asio::awaitable<void> answerOnMain(asio::awaitable<T> work, QPointer<QObject> context, Done done) {
  // An exception from the work leaves the coroutine here and `done` is never called.
  // fetchTargetsOnRuntime() catches instead, because its callback takes a failure text.
  T value = co_await std::move(work);
  if (context.isNull()) co_return;
  // Bound to the context, so Qt also discards the queued call if the context is destroyed before
  // it runs. The lambda is mutable because it moves the value out of its own capture into `done`.
  QMetaObject::invokeMethod(
      context.data(), [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); },
      Qt::QueuedConnection);
}

// Calls `done` with either a list and an empty text, or no list and the exception's text. An empty
// list is therefore a successful answer, distinct from a failed fetch.
asio::awaitable<void> fetchTargetsOnRuntime(
    std::shared_ptr<HostRuntime> runtime, QPointer<QObject> context,
    std::function<void(std::optional<std::vector<SimulatorTargetSummary>>, std::string)> done) {
  std::optional<std::vector<SimulatorTargetSummary>> targets;
  std::string failure;
  try {
    targets = co_await runtime->simulatorTargets();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (context.isNull()) co_return;
  QMetaObject::invokeMethod(
      context.data(),
      [done = std::move(done), targets = std::move(targets), failure = std::move(failure)]() mutable {
        done(std::move(targets), std::move(failure));
      },
      Qt::QueuedConnection);
}

// Takes its arguments by value because an asio coroutine starts only when awaited or spawned:
// references to the caller's list could dangle by then. A udid listed twice is asked for twice and
// keeps the later answer.
asio::awaitable<std::map<std::string, HostSimulatorAccess>> readAccess(std::shared_ptr<HostRuntime> runtime,
                                                                        std::vector<std::string> udids) {
  std::map<std::string, HostSimulatorAccess> access;
  // One at a time, in list order.
  for (const auto& udid : udids) access[udid] = co_await runtime->simulatorAccess(udid);
  co_return access;
}

// Awaits the statistics for the sake of the reading itself and drops the result. Its own shared
// pointer keeps the runtime alive until the call ends.
asio::awaitable<bool> sampleStats(std::shared_ptr<HostRuntime> runtime) {
  co_await runtime->sessionStatsBySimulator();
  co_return true;
}

// Shares ownership of the runtime but only refers to the scenes, which must outlive this object.
// The context is held weakly, so an answer still under way does not need it to survive.
class RuntimeWorkspaceActions final : public WorkspaceActions {
 public:
  RuntimeWorkspaceActions(std::shared_ptr<HostRuntime> runtime, asio::any_io_executor executor, SceneManager& scenes,
                          QObject& context, HostPermissionsClient permissions)
      : runtime_(std::move(runtime)),
        executor_(std::move(executor)),
        scenes_(scenes),
        context_(&context),
        permissions_(std::move(permissions)) {}

  void setPairingEnabled(bool enabled) override { spawn(runtime_->setPairingEnabled(enabled)); }
  void regeneratePairingCode() override { spawn(runtime_->regeneratePairingCode()); }
  void setBindMode(HostNetworkBinding mode) override { spawn(runtime_->setBindMode(mode)); }
  void restart() override { spawn(runtime_->restart()); }
  void diagnosticsReport(std::string screenRecording, std::function<void(std::string)> done) override {
    spawn(answerOnMain(runtime_->diagnosticsReport(std::move(screenRecording)), context_, std::move(done)));
  }
  void updateClientRole(std::string clientID, HostClientRole role) override {
    spawn(runtime_->updateClientRole(std::move(clientID), role));
  }
  void revokeClient(std::string clientID) override { spawn(runtime_->revokeClient(std::move(clientID))); }
  void fetchTargets(std::function<void(std::optional<std::vector<SimulatorTargetSummary>>, std::string)> done) override {
    spawn(fetchTargetsOnRuntime(runtime_, context_, std::move(done)));
  }
  void simulatorAccess(std::vector<std::string> udids,
                       std::function<void(std::map<std::string, HostSimulatorAccess>)> done) override {
    spawn(answerOnMain(readAccess(runtime_, std::move(udids)), context_, std::move(done)));
  }
  void setSimulatorAccess(std::string udid, HostSimulatorAccess access, std::function<void(bool)> done) override {
    // The two flags travel separately to the runtime, and its bool answer goes to `done`
    // unchanged.
    spawn(answerOnMain(runtime_->setSimulatorAccess(std::move(udid), access.streamAllowed, access.controlAllowed),
                       context_, std::move(done)));
  }
  void disconnectSimulator(std::string udid) override { spawn(runtime_->disconnectSimulator(std::move(udid))); }
  void setThumbnailUpdatesEnabled(bool enabled) override {
    spawn(runtime_->setSimulatorThumbnailUpdatesEnabled(enabled));
  }
  void thumbnails(std::vector<std::string> udids,
                  std::function<void(std::map<std::string, std::vector<std::uint8_t>>)> done) override {
    spawn(answerOnMain(runtime_->simulatorThumbnails(std::move(udids)), context_, std::move(done)));
  }
  void sampleSessionStats() override { spawn(sampleStats(runtime_)); }
  void copyToClipboard(const std::string& text) override {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  }
  // Runs on the calling thread, disk lookups included, so the result can be returned at once.
  bool openApplication(const std::string& path) override {
    return openApplicationUnderRoot(*opener_, ToolRoot::process(), path);
  }
  // This desktop has no settings pane for screen capture.
  void openScreenRecordingSettings() override {}
  HostPermissionStatus screenRecordingStatus() override { return permissions_.screenRecordingStatus(); }
  void openSettingsWindow() override { scenes_.openWindow(kSettingsWindowID); }

 private:
  template <class T>
  void spawn(asio::awaitable<T> work) {
    // Detached: nobody waits for the end, and an exception that leaves the coroutine is discarded.
    // Spawning sets no order between two commands, so a later one may start before an earlier one
    // has finished.
    asio::co_spawn(executor_, std::move(work), asio::detached);
  }

  std::shared_ptr<HostRuntime> runtime_;
  asio::any_io_executor executor_;
  SceneManager& scenes_;
  QPointer<QObject> context_;
  HostPermissionsClient permissions_;
  std::unique_ptr<DesktopOpener> opener_ = makeDesktopServicesOpener();
};

// Keeps QDesktopServices behind the interface, so the path check in openApplicationUnderRoot()
// works with another opener too.
class DesktopServicesOpener final : public DesktopOpener {
 public:
  bool openURL(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

}  // namespace

std::unique_ptr<DesktopOpener> makeDesktopServicesOpener() { return std::make_unique<DesktopServicesOpener>(); }

std::optional<std::string> resolveApplicationPath(const ToolRoot& root, std::string_view path) {
  namespace fs = std::filesystem;
  // The empty check comes first because front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::error_code error;
  // canonical() follows every link and "..", and fails on a missing path.
  const fs::path resolved = fs::canonical(fs::path(root.resolve(path)), error);
  if (error) return std::nullopt;
  // With no root configured there is nothing to be inside of: any existing absolute path is
  // accepted in its canonical form.
  if (root.empty()) return resolved.string();
  // The root is made canonical as well. If it were itself reached through a symbolic link, its
  // parts would not match those of the resolved path.
  const fs::path base = fs::canonical(fs::path(root.path()), error);
  if (error) return std::nullopt;
  // Compares whole path parts, not characters. With base /srv/tools, /srv/tools/App matches fully
  // and leaves App, so it passes. /srv/tools-old/App stops at "tools-old", although a plain string
  // prefix would match, and /srv/tools itself leaves nothing; both are refused.
  auto [baseEnd, inside] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
  // Strictly below the root: every part of the root matched and more follows.
  if (baseEnd != base.end() || inside == resolved.end()) return std::nullopt;
  return resolved.string();
}

bool openApplicationUnderRoot(DesktopOpener& opener, const ToolRoot& root, std::string_view path) {
  const auto resolved = resolveApplicationPath(root, path);
  if (!resolved) return false;
  // fromLocalFile() takes the text as a plain path, so a "#" or "%" in a file name stays part of
  // the name instead of being read as URL syntax.
  return opener.openURL(QUrl::fromLocalFile(QString::fromStdString(*resolved)));
}

std::unique_ptr<WorkspaceActions> makeRuntimeWorkspaceActions(std::shared_ptr<HostRuntime> runtime,
                                                              asio::any_io_executor executor, SceneManager& scenes,
                                                              QObject& context, HostPermissionsClient permissions) {
  return std::make_unique<RuntimeWorkspaceActions>(std::move(runtime), std::move(executor), scenes, context,
                                                   std::move(permissions));
}

}  // namespace tessaran
