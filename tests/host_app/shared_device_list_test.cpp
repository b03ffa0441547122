// The device list that pollers asking at the same moment share: one simctl
// run answers every identical list request made while it runs; nothing else
// is shared.

#include "host_app/shared_device_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace tessaran {
namespace {

using namespace std::chrono_literals;

// A tool that counts its runs and holds each one until the test lets it end.
class HeldTool {
 public:
  HostProcessResult run(const HostProcessRunner& runner) {
    std::unique_lock lock(mutex_);
    const int number = ++runs_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= number; });
    if (fail_) throw std::runtime_error("xcrun cannot be started");
    return HostProcessResult{.stdout = runner.arguments.back() + " #" + std::to_string(number)};
  }
  void waitForRuns(int count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [&] { return runs_ >= count; })) << "the tool never ran";
  }
  void release(bool fail = false) {
    std::lock_guard lock(mutex_);
    ++released_;
    fail_ = fail;
    changed_.notify_all();
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
  int released_ = 0;
  bool fail_ = false;
};

HostProcessRunner listDevices() {
  return {.executablePath = "/usr/bin/xcrun",
          .arguments = {"simctl", "list", "devices", "--json"},
          .environment = std::map<std::string, std::string>{{"DEVELOPER_DIR", "/Xcode.app/Contents/Developer"}},
          .timeout = 6.0};
}

// Waits until `count` callers have joined a run in flight (bounded against a hang).
void waitForSharers(const SharedDeviceList& devices, std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (devices.sharedRuns() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(devices.sharedRuns(), count);
}

TEST(SharedDeviceList, CallersDuringOneRunShareItAndALaterCallRunsAgain) {
  HeldTool tool;
  auto devices = std::make_shared<SharedDeviceList>([&tool](const HostProcessRunner& runner) { return tool.run(runner); });
  auto run = devices->function();

  auto first = std::async(std::launch::async, [&] { return run(listDevices()); });
  tool.waitForRuns(1);
  auto second = std::async(std::launch::async, [&] { return run(listDevices()); });
  waitForSharers(*devices, 1);
  tool.release();
  EXPECT_EQ(first.get().stdout, "--json #1");
  EXPECT_EQ(second.get().stdout, "--json #1");
  EXPECT_EQ(tool.runs(), 1);

  // The run has ended: the next caller gets a list made after it asked.
  auto third = std::async(std::launch::async, [&] { return run(listDevices()); });
  tool.waitForRuns(2);
  tool.release();
  EXPECT_EQ(third.get().stdout, "--json #2");
  EXPECT_EQ(devices->sharedRuns(), 1u);
}

TEST(SharedDeviceList, ASharedRunsErrorReachesEveryCaller) {
  HeldTool tool;
  auto devices = std::make_shared<SharedDeviceList>([&tool](const HostProcessRunner& runner) { return tool.run(runner); });
  auto first = std::async(std::launch::async, [&] { return devices->run(listDevices()); });
  tool.waitForRuns(1);
  auto second = std::async(std::launch::async, [&] { return devices->run(listDevices()); });
  waitForSharers(*devices, 1);
  tool.release(true);
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(tool.runs(), 1);
}

// Another command, or the list for another developer directory, never waits
// for a run in flight: each gets a run of its own.
TEST(SharedDeviceList, OnlyIdenticalListRunsAreShared) {
  HeldTool tool;
  auto devices = std::make_shared<SharedDeviceList>([&tool](const HostProcessRunner& runner) { return tool.run(runner); });
  auto otherFolder = listDevices();
  otherFolder.environment = std::map<std::string, std::string>{{"DEVELOPER_DIR", "/Xcode-beta.app/Contents/Developer"}};
  auto shutdown = listDevices();
  shutdown.arguments = {"simctl", "shutdown", "0F0B0A2C-7A77-4D3A-9E0B-38F1C9D1E001"};

  auto first = std::async(std::launch::async, [&] { return devices->run(listDevices()); });
  tool.waitForRuns(1);
  auto second = std::async(std::launch::async, [&] { return devices->run(otherFolder); });
  tool.waitForRuns(2);
  auto third = std::async(std::launch::async, [&] { return devices->run(shutdown); });
  tool.waitForRuns(3);
  auto fourth = std::async(std::launch::async, [&] { return devices->run(shutdown); });
  tool.waitForRuns(4);
  for (int i = 0; i < 4; ++i) tool.release();
  first.get();
  second.get();
  third.get();
  fourth.get();
  EXPECT_EQ(tool.runs(), 4);
  EXPECT_EQ(devices->sharedRuns(), 0u);
  EXPECT_FALSE(SharedDeviceList::isDeviceList(shutdown));
}

// With a reuse time (the thumbnail refresh's inventory), a list that ended
// less than that long ago answers an identical request that comes after it,
// on the manual clock: the refresh's second list is its first one even when
// they do not overlap. A failed list, another command, and a request once
// the time is up all run the tool.
TEST(SharedDeviceList, ARecentListAnswersWithinTheReuseTimeOnly) {
  ManualClock clock;
  int runs = 0;
  int status = 0;
  auto tool = [&](const HostProcessRunner& runner) {
    ++runs;
    return HostProcessResult{.stdout = runner.arguments.back() + " #" + std::to_string(runs), .status = status};
  };
  auto devices = std::make_shared<SharedDeviceList>(tool, 1s, [&clock] { return clock.now(); });
  auto shutdown = listDevices();
  shutdown.arguments = {"simctl", "shutdown", "0F0B0A2C-7A77-4D3A-9E0B-38F1C9D1E001"};

  EXPECT_EQ(devices->run(listDevices()).stdout, "--json #1");
  clock.advance(999ms);
  EXPECT_EQ(devices->run(listDevices()).stdout, "--json #1");
  EXPECT_EQ(devices->sharedRuns(), 1u);
  devices->run(shutdown);
  devices->run(shutdown);
  EXPECT_EQ(runs, 3) << "a command that changes something always runs";
  clock.advance(1ms);
  EXPECT_EQ(devices->run(listDevices()).stdout, "--json #4") << "the time is up: a new list";

  clock.advance(2s);
  status = 1;
  EXPECT_EQ(devices->run(listDevices()).status, 1);
  status = 0;
  EXPECT_EQ(devices->run(listDevices()).stdout, "--json #6") << "a failed list is never given again";
  EXPECT_EQ(devices->run(listDevices()).stdout, "--json #6");
  EXPECT_EQ(runs, 6);

  // Without a reuse time nothing that has ended is given again.
  auto plain = std::make_shared<SharedDeviceList>(tool);
  plain->run(listDevices());
  plain->run(listDevices());
  EXPECT_EQ(runs, 8);
  EXPECT_EQ(plain->sharedRuns(), 0u);
}

}  // namespace
}  // namespace tessaran
