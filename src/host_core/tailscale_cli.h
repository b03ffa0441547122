// tailscale_cli.h: finding the Tailscale command-line tool, and the search
// path its commands run with.
//
// The fixed places a Tailscale client installs its tool, and the folders put
// in front of a command's PATH, are machine paths and so move under the tool
// root (tool_root.h); the owner's own PATH is searched as it is. A PATH part
// that is not absolute ("." or "bin") would find a `tailscale` relative to
// whatever folder the host runs in, so such parts are never searched nor
// passed on. Pure apart from the file-system tests; any thread.
//
//   auto path = TailscaleCLI::executablePath(currentEnvironment());   // nullopt: no tool
//   HostProcessRunner{.executablePath = *path, .toolRoot = ToolRoot()} // already resolved
#pragma once

#include <map>
#include <optional>
#include <string>

#include "host_core/tool_root.h"

namespace tessaran::TailscaleCLI {

using Environment = std::map<std::string, std::string>;

// The first executable file among the fixed places (under `toolRoot`), then
// the absolute parts of the environment's "PATH", each followed by "/tailscale".
std::optional<std::string> executablePath(const Environment& environment,
                                          const ToolRoot& toolRoot = ToolRoot::process());
// The same path as a file URL ("file:///usr/bin/tailscale").
std::optional<std::string> executableURL(const Environment& environment,
                                         const ToolRoot& toolRoot = ToolRoot::process());

// `environment` with "PATH" replaced by the six system folders (under
// `toolRoot`) followed by the absolute parts of the old PATH, when there are any.
Environment commandEnvironment(Environment environment, const ToolRoot& toolRoot = ToolRoot::process());

}  // namespace tessaran::TailscaleCLI
