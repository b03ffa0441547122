// launch_agent_fakes.h: a HostLaunchAgentManager over a test's own folder,
// environment, clock and systemctl answers, journaling every systemctl run.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_app/host_launch_agent.h"

namespace tessaran::testing {

struct FakeLaunchAgentWorld {
  std::filesystem::path root;
  std::string executable = "/opt/tessaran/bin/tessaran-host";
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now();
  // Answers by verb ("daemon-reload", "enable", "disable"); success when absent.
  std::map<std::string, HostLaunchAgentCommandResult> answers;
  std::vector<std::string> journal;

  HostLaunchAgentSpec spec() const {
    return {.label = std::string(HostLaunchAgentManager::kLabel),
            .executablePath = executable,
            .arguments = arguments,
            .bundlePath = executable,
            .unitPath = root / "config" / "systemd" / "user" / std::string(HostLaunchAgentManager::kUnitFileName),
            .dataDirectory = root / "data",
            .userID = 1000};
  }
};

// The manager reads the world at every call, so a test may change it in between.
inline HostLaunchAgentManager fakeLaunchAgentManager(std::shared_ptr<FakeLaunchAgentWorld> world) {
  return HostLaunchAgentManager(
      [world] { return world->spec(); }, [world] { return world->environment; }, [world] { return world->now; },
      [world](const std::string& executable, const std::vector<std::string>& arguments) {
        std::string line = executable;
        for (const auto& argument : arguments) line += " " + argument;
        world->journal.push_back(line);
        const std::string verb = arguments.size() > 1 ? arguments[1] : "";
        auto found = world->answers.find(verb);
        return found == world->answers.end() ? HostLaunchAgentCommandResult{} : found->second;
      });
}

}  // namespace tessaran::testing
