#include "host_core/tool_root.h"

#include <cstdlib>

namespace tessaran {

ToolRoot::ToolRoot(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

const ToolRoot& ToolRoot::process() {
  // getenv is safe here: the environment is written only before threads start.
  static const ToolRoot root = [] {
    const char* value = std::getenv(std::string(kEnvironmentVariable).c_str());
    return ToolRoot(value == nullptr ? std::string() : std::string(value));
  }();
  return root;
}

std::string ToolRoot::resolve(std::string_view absolutePath) const {
  if (root_.empty() || absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  return root_ + std::string(absolutePath);
}

}  // namespace tessaran
