// fake_tailscale.h: a tool root holding the stand-in tailscale tool (built by
// tools/tailscale) at R/usr/local/bin/tailscale, and its state folder: what
// `status --json` prints, the exit status, the serve configuration, and the
// journal of every run's arguments. Links tessaran_test_build_paths.
//
//   testing::FakeTailscale tailscale;
//   tailscale.setStatus(R"({"BackendState":"Running"})");
//   ... run with tailscale.environment() and tailscale.toolRoot() ...
//   EXPECT_EQ(tailscale.invocations(), (std::vector<std::vector<std::string>>{{"status", "--json"}}));
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_folder.h"

namespace tessaran::testing {

class FakeTailscale {
 public:
  // `installAt` is the tool's machine path, moved under the tool root.
  explicit FakeTailscale(const std::string& installAt = "/usr/local/bin/tailscale") {
    std::filesystem::create_directories(stateFolder());
    auto link = root() / installAt.substr(1);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(fakeTailscaleExecutable(), link);
  }

  std::filesystem::path root() const { return folder_.path() / "root"; }
  std::filesystem::path stateFolder() const { return folder_.path() / "state"; }

  // The environment a host process needs to find the fake's state.
  std::map<std::string, std::string> environment(std::string path = "/usr/bin:/bin") const {
    return {{"PATH", std::move(path)}, {"TESSARAN_FAKE_TAILSCALE_DIR", stateFolder().string()}};
  }

  void setStatus(const std::string& json) const { write("status.json", json); }
  void setExitStatus(int status, const std::string& stderrText = "") const {
    write("exit-status", std::to_string(status));
    write("stderr", stderrText);
  }
  void setServeState(const std::string& json) const { write("serve.json", json); }
  // Every command waits this long before it answers.
  void setDelay(double seconds) const { write("delay", std::to_string(seconds)); }
  nlohmann::json serveState() const {
    auto text = read("serve.json");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }

  std::vector<std::vector<std::string>> invocations() const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream lines(read("tailscale-invocations.jsonl"));
    for (std::string line; std::getline(lines, line);) runs.push_back(nlohmann::json::parse(line));
    return runs;
  }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(stateFolder() / name, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream stream(stateFolder() / name, std::ios::binary);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }

  TempFolder folder_;
};

}  // namespace tessaran::testing
