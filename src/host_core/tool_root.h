// tool_root.h: where the host finds the platform tools it runs by absolute path.
//
// The host names its tools as they stand on a machine that has them
// ("/usr/bin/xcrun", "/Applications"). A tool root R moves every such path
// under R ("R/usr/bin/xcrun"), so that a folder laid out like the system can
// stand in for it; nothing is ever installed into the system's own folders.
// The root is a setting: empty (the paths stay as they are) unless
// TESSARAN_TOOL_ROOT names a folder. Values only; safe from any thread.
//
//   ToolRoot root("/work/build/devroot");
//   root.resolve("/usr/bin/xcrun") == "/work/build/devroot/usr/bin/xcrun"
//   ToolRoot::process().resolve(home + "/Applications")   // the user's folder, moved too
#pragma once

#include <string>
#include <string_view>

namespace tessaran {

class ToolRoot {
 public:
  // The name of the environment variable that sets the root of the host process.
  static constexpr std::string_view kEnvironmentVariable = "TESSARAN_TOOL_ROOT";

  ToolRoot() = default;
  // Trailing slashes are dropped; "" and "/" both mean no root.
  explicit ToolRoot(std::string root);

  // The root of this process, read once from TESSARAN_TOOL_ROOT on first use.
  static const ToolRoot& process();

  bool empty() const noexcept { return root_.empty(); }
  const std::string& path() const noexcept { return root_; }

  // Moves an absolute path under the root. Relative paths, and every path when
  // there is no root, come back unchanged.
  std::string resolve(std::string_view absolutePath) const;

  bool operator==(const ToolRoot&) const = default;

 private:
  std::string root_;
};

}  // namespace tessaran
