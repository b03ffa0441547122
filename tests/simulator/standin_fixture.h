// standin_fixture.h: a private device set and the stand-in toolchain of this
// build, driven through the host's process runner the way the host drives it.
// Tear-down ends every device process of the set, whatever state a test left
// it in, waits for each, and removes the set's folder; it never throws.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/json_reader.h"
#include "host_core/process_runner.h"
#include "simulator_bridge/device_set.h"
#include "support/build_paths.h"

namespace tessaran::testing {

class StandInToolchain : public ::testing::Test {
 protected:
  static std::filesystem::path toolRoot() { return standInToolRoot(); }
  static std::filesystem::path developerDir() { return toolRoot() / "Applications/Xcode.app/Contents/Developer"; }

  void SetUp() override {
    char pattern[] = "/tmp/tessaran-sim-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    deviceSet_ = folder_ / "Devices";
  }

  void TearDown() override {
    endDeviceProcesses();
    std::error_code ignored;  // what cannot be removed stays in /tmp; the next test has its own folder
    std::filesystem::remove_all(folder_, ignored);
  }

  // Ends every device process of this set, by pid, and waits for each: a
  // terminate first (the device removes its own socket and pid file), then a
  // kill for what is still there. A device whose boot was cut short (no pid
  // file yet) is found by its command line.
  void endDeviceProcesses() const {
    for (int signal : {SIGTERM, SIGKILL}) {
      std::vector<int> signalled;
      for (const auto& [pid, udid] : deviceProcesses()) {
        // The pidfd holds this process, whatever reuses the pid later: check it is still the device.
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (process < 0) continue;
        if (sim::isDeviceProcess(pid, udid) && ::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0) == 0) {
          signalled.push_back(process);
        } else {
          ::close(process);
        }
      }
      bool allEnded = true;
      for (int process : signalled) {
        // The bound only guards against a device that never ends (then killed on the next round).
        pollfd ended{.fd = process, .events = POLLIN, .revents = 0};
        if (::poll(&ended, 1, 60'000) != 1) allEnded = false;
        ::close(process);
      }
      if (allEnded) return;
    }
  }

  // The running device processes of this set, with their devices' UDIDs.
  // Each process's command line is read once: only a device program's is
  // matched against the set's devices (a set of hundreds of devices, matched
  // for every process of a busy machine, cost seconds of reads under /proc).
  std::vector<std::pair<pid_t, std::string>> deviceProcesses() const {
    std::vector<std::string> udids;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(deviceSet_, error), end; !error && entry != end;
         entry.increment(error)) {
      auto name = entry->path().filename().string();
      if (sim::DeviceSet::isWellFormedUdid(name)) udids.push_back(std::move(name));
    }
    std::vector<std::pair<pid_t, std::string>> found;
    if (udids.empty()) return found;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
      const auto name = entry->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stol(name));
      if (!runsDeviceProgram(entry->path())) continue;
      for (const auto& udid : udids) {
        if (sim::isDeviceProcess(pid, udid)) found.emplace_back(pid, udid);
      }
    }
    return found;
  }

  // Whether the process under /proc/<pid> runs the device program.
  static bool runsDeviceProgram(const std::filesystem::path& process) {
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::string program;
    std::getline(in, program, '\0');
    return std::filesystem::path(program).filename() == sim::DeviceSet::kDeviceProcessName;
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

  // What a device's file can be in place of a regular one.
  enum class Spoiled { fifo, folder, device, oversized };

  // Replaces one of a device's files (DeviceFiles) with something no reader
  // can take as it: a FIFO nobody writes, a folder, a link to /dev/null, or
  // a file larger than any record. Its path.
  std::filesystem::path spoil(const std::string& udid, const char* name, Spoiled kind) const {
    const auto file = set().file(udid, name);
    std::filesystem::remove(file);
    switch (kind) {
      case Spoiled::fifo:
        EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
        break;
      case Spoiled::folder:
        std::filesystem::create_directory(file);
        break;
      case Spoiled::device:
        std::filesystem::create_symlink("/dev/null", file);
        break;
      case Spoiled::oversized:
        std::ofstream(file, std::ios::binary) << std::string(sim::kMaxDeviceFileBytes + 1, ' ');
        break;
    }
    return file;
  }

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
