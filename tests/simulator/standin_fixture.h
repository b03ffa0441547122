// standin_fixture.h: a private device set and the stand-in toolchain of this
// build, driven through the host's process runner the way the host drives it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "host_core/process_runner.h"
#include "simulator_bridge/device_set.h"

namespace tessaran::testing {

class StandInToolchain : public ::testing::Test {
 protected:
  static std::filesystem::path toolRoot() { return TESSARAN_DEVROOT; }
  static std::filesystem::path developerDir() { return toolRoot() / "Applications/Xcode.app/Contents/Developer"; }

  void SetUp() override {
    char pattern[] = "/tmp/tessaran-sim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    deviceSet_ = folder_ / "Devices";
  }

  void TearDown() override {
    simctl({"shutdown", "all"});
    std::filesystem::remove_all(folder_);
  }

  std::map<std::string, std::string> environment() const {
    auto environment = currentEnvironment();
    environment["DEVELOPER_DIR"] = developerDir().string();
    environment["TESSARAN_SIM_DEVICE_SET"] = deviceSet_.string();
    environment.erase("DISPLAY");  // no window unless a test asks for one
    return environment;
  }

  // The tool's own end is what a test waits for; the time-out only guards
  // against a hang (sanitized tools on a busy machine are slow to answer).
  HostProcessResult run(const std::string& tool, std::vector<std::string> arguments,
                        std::optional<std::map<std::string, std::string>> environmentOverride = std::nullopt) const {
    return HostProcessRunner{.executablePath = tool,
                             .arguments = std::move(arguments),
                             .environment = environmentOverride ? *environmentOverride : environment(),
                             .timeout = 120,
                             .toolRoot = ToolRoot(toolRoot().string())}
        .run();
  }

  HostProcessResult simctl(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "simctl");
    return run("/usr/bin/xcrun", std::move(arguments));
  }

  std::string create(const std::string& name, const std::string& type = "com.tessaran.SimDeviceType.Test-Phone") const {
    auto result = simctl({"create", name, type});
    EXPECT_EQ(result.status, 0) << result.stderr;
    std::string udid = result.stdout;
    while (!udid.empty() && udid.back() == '\n') udid.pop_back();
    return udid;
  }

  void boot(const std::string& udid) const {
    auto result = simctl({"boot", udid});
    ASSERT_EQ(result.status, 0) << result.stderr;
  }

  sim::DeviceSet set() const { return sim::DeviceSet(deviceSet_); }

  std::vector<json::Json> journal() const {
    std::vector<json::Json> entries;
    std::ifstream in(set().journal());
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }

  static std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
  std::filesystem::path deviceSet_;
};

}  // namespace tessaran::testing
