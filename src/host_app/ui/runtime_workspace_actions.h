// runtime_workspace_actions.h: the main window's commands on the live
// runtime, clipboard and desktop (WorkspaceActions of workspace_view_models.h).
//
// Runtime calls run on the runtime's executor; their answers come back to
// the main thread through `context` and are dropped once it is gone.
#pragma once

#include <QObject>
#include <asio/any_io_executor.hpp>
#include <memory>

#include "host_app/ui/workspace_view_models.h"

namespace tessaran {

class HostRuntime;
class SceneManager;

std::unique_ptr<WorkspaceActions> makeRuntimeWorkspaceActions(std::shared_ptr<HostRuntime> runtime,
                                                              asio::any_io_executor executor, SceneManager& scenes,
                                                              QObject& context);

}  // namespace tessaran
