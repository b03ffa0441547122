/*
 * Probes the disk for an executable tool and rebuilds a PATH value for child commands. Both jobs
 * read the caller's PATH through pathValue() and absolutePathParts(), so they agree on which parts
 * count. Fixed paths go through ToolRoot::resolve() first. Nothing is kept between calls, so each
 * lookup sees the disk as it is at that moment.
 */
#include "host_core/tailscale_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <vector>

namespace tessaran::TailscaleCLI {
namespace {

constexpr std::array<std::string_view, 4> kFixedCandidates{
    "/opt/homebrew/bin/tailscale",
    "/usr/local/bin/tailscale",
    "/usr/bin/tailscale",
    "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
};
constexpr std::array<std::string_view, 6> kCommandSearchFolders{
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
};

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // stat() follows symbolic links, so a link to a regular file passes. The S_ISREG test keeps out
  // directories, whose execute bit would satisfy access().
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The absolute parts of a PATH value, in order; empty and relative parts are dropped.
std::vector<std::string> absolutePathParts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part.front() == '/') parts.emplace_back(part);
    // The last part has end at size(), so start becomes size() + 1 and the loop stops. For
    // "/a:bin:/b" start goes 0, 3, 7, 10, and "/a" and "/b" are kept.
    start = end + 1;
  }
  return parts;
}

std::string pathValue(const Environment& environment) {
  auto found = environment.find("PATH");
  return found == environment.end() ? std::string() : found->second;
}

}  // namespace

std::optional<std::string> executablePath(const Environment& environment, const ToolRoot& toolRoot) {
  for (auto candidate : kFixedCandidates) {
    auto path = toolRoot.resolve(candidate);
    if (isExecutableFile(path)) return path;
  }
  for (const auto& folder : absolutePathParts(pathValue(environment))) {
    auto path = folder + "/tailscale";
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> executableURL(const Environment& environment, const ToolRoot& toolRoot) {
  auto path = executablePath(environment, toolRoot);
  if (!path) return std::nullopt;
  return "file://" + *path;
}

Environment commandEnvironment(Environment environment, const ToolRoot& toolRoot) {
  std::string path;
  for (auto folder : kCommandSearchFolders) {
    if (!path.empty()) path += ':';
    path += toolRoot.resolve(folder);
  }
  // Coming after the fixed folders, these parts cannot shadow a command found there. Duplicates
  // stay.
  for (const auto& part : absolutePathParts(pathValue(environment))) path += ":" + part;
  environment["PATH"] = std::move(path);
  return environment;
}

}  // namespace tessaran::TailscaleCLI
