// runtime_workspace_actions.h: the main window's commands on the live
// runtime, clipboard and desktop (WorkspaceActions of workspace_view_models.h).
//
// Runtime calls run on the runtime's executor; their answers come back to
// the main thread through `context` and are dropped once it is gone.
#pragma once

#include <QObject>
#include <QUrl>
#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host_app/ui/workspace_view_models.h"
#include "host_core/tool_root.h"
#include "system_clients/system_clients.h"

namespace tessaran {

class HostRuntime;
class SceneManager;

// Hands file URLs to the desktop (QDesktopServices in the app).
class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;
  // False when the desktop could not open it.
  virtual bool openURL(const QUrl& url) = 0;
};
std::unique_ptr<DesktopOpener> makeDesktopServicesOpener();

// An application path as the host names it, moved under the tool root and
// made canonical; nothing when it does not exist or ends up outside the root
// (through "..", or a symbolic link that points out).
std::optional<std::string> resolveApplicationPath(const ToolRoot& root, std::string_view path);

// Opens the application at `path` (within the root) by its file URL; a path
// that does not resolve is a failed open and reaches no desktop.
bool openApplicationUnderRoot(DesktopOpener& opener, const ToolRoot& root, std::string_view path);

// The screen-recording status (the readiness row, the diagnostics) is the
// permission client's: what window capture meets.
std::unique_ptr<WorkspaceActions> makeRuntimeWorkspaceActions(std::shared_ptr<HostRuntime> runtime,
                                                              asio::any_io_executor executor, SceneManager& scenes,
                                                              QObject& context, HostPermissionsClient permissions);

}  // namespace tessaran
