#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "simulator/standin_fixture.h"
#include "simulator_bridge/simulator_framework.h"

namespace tessaran::sim {
namespace {

using ::testing::HasSubstr;
using testing::StandInToolchain;

class SimulatorFramework : public StandInToolchain {
 protected:
  // Loads the frameworks before asking for a control, because withConfiguration throws while none
  // are loaded. The load is checked with EXPECT since ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<FBSimulatorControl> control() const {
    std::string error;
    EXPECT_TRUE(FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(developerDir().string(), &error)) << error;
    auto logger = FBControlCoreLoggerFactory::systemLoggerWritingToStderr(false, false);
    return FBSimulatorControl::withConfiguration(
        FBSimulatorControlConfiguration::configurationWithDeviceSetPath(deviceSet_.string(), logger, nullptr));
  }
  // Reads the device's event file afresh on each call, one JSON value per line, so a later call
  // also sees events written since. A file that cannot be opened gives an empty list.
  std::vector<json::Json> events(const std::string& udid) const {
    std::vector<json::Json> result;
    std::ifstream in(set().file(udid, DeviceFiles::kEvents));
    for (std::string line; std::getline(in, line);) result.push_back(json::parse(line));
    return result;
  }
};

TEST_F(SimulatorFramework, LoadsOnlyFromADeveloperDirectoryWithTheMarker) {
  auto& loader = FBSimulatorControlFrameworkLoader::xcodeFrameworks();
  EXPECT_FALSE(FBXcodeConfiguration::getDeveloperDirectoryIfExists((folder_ / "missing").string()));
  EXPECT_FALSE(FBXcodeConfiguration::getDeveloperDirectoryIfExists(std::string()));
  std::string error;
  EXPECT_FALSE(loader.loadPrivateFrameworks((folder_ / "missing").string(), &error));
  EXPECT_THAT(error, HasSubstr("No Xcode developer directory"));
  // This folder exists but lacks the marker file, so the message differs from the one for a
  // missing directory.
  EXPECT_FALSE(loader.loadPrivateFrameworks(folder_.string(), &error));
  EXPECT_THAT(error, HasSubstr("missing Library/Tessaran/StandInSimulator.json"));
  // Two failed loads must leave the loader unloaded. These two checks have to stay above the
  // successful load, which is not undone.
  EXPECT_FALSE(loader.hasLoadedFrameworks());
  EXPECT_THROW(FBSimulatorControl::withConfiguration({}), FBControlCoreError);

  EXPECT_TRUE(loader.loadPrivateFrameworks(developerDir().string(), &error));
  EXPECT_TRUE(loader.hasLoadedFrameworks());
  // Loaded frameworks stay loaded, as in a process that loaded them once.
  EXPECT_TRUE(loader.loadPrivateFrameworks(std::nullopt, &error));
}

// A consumer whose queue runs callbacks at once and counts them.
struct CountingConsumer : FBFramebufferConsumer {
  // Guards damage and surfaces, which the callbacks change while the test waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  int damage = 0;
  std::vector<std::shared_ptr<IOSurface>> surfaces;
  void didChangeIOSurface(std::shared_ptr<IOSurface> surface) override {
    std::lock_guard lock(mutex);
    surfaces.push_back(std::move(surface));
    changed.notify_all();
  }
  void didReceiveDamageRect(FBDamageRect) override {
    std::lock_guard lock(mutex);
    ++damage;
    changed.notify_all();
  }
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    // The predicate runs with the mutex held, so it may read the fields directly but must not lock
    // the mutex itself. The result is false if it still does not hold after five seconds.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), predicate);
  }
};

TEST_F(SimulatorFramework, DrivesABootedDeviceThroughSetHidAndFramebuffer) {
  auto idle = create("A Idle");
  auto udid = create("B Phone");
  boot(udid);
  auto frameworks = control();
  ASSERT_TRUE(frameworks);

  auto all = frameworks->set()->allSimulators();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->udid(), idle);
  // State 1 is what a device that is not running reports, 3 a booted one; the shutdown at the end
  // brings 1 back.
  EXPECT_EQ(all[0]->state(), 1u);
  EXPECT_EQ(all[1]->state(), 3u);
  EXPECT_EQ(all[1]->osVersion().name, "iOS 18.2");
  EXPECT_EQ(all[1]->osVersion().versionString, "18.2");
  auto screen = all[1]->screenInfo();
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->widthPixels, 240u);
  EXPECT_EQ(screen->scale, 2.0f);
  EXPECT_EQ(frameworks->set()->simulatorWithUDID("11111111-2222-4333-8444-555555555555"), nullptr);

  auto simulator = frameworks->set()->simulatorWithUDID(udid);
  auto hid = FBSimulatorHID::hidForSimulator(simulator).block();
  EXPECT_TRUE(hid->connect().block());
  // The HID size is in pixels: 240 equals widthPixels above, where points at scale 2 would give
  // 120.
  EXPECT_EQ(hid->mainScreenSize().width, 240);
  EXPECT_EQ(hid->mainScreenSize().height, 480);
  EXPECT_EQ(hid->mainScreenScale(), 2.0f);
  EXPECT_THROW(FBSimulatorHID::hidForSimulator(frameworks->set()->simulatorWithUDID(idle)).block(), FBControlCoreError);

  auto framebuffer = simulator->connectToFramebuffer().block();
  auto surface = framebuffer->extractImmediatelyAvailableSurface();
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->width(), 240u);
  // Four bytes per pixel with no row padding: 240 * 4 = 960.
  EXPECT_EQ(surface->bytesPerRow(), 960u);
  auto consumer = std::make_shared<CountingConsumer>();
  framebuffer->attachConsumer(consumer, [](std::function<void()> work) { work(); });
  // Taken before the first event, so that the comparison after the events shows that they changed
  // the surface.
  auto seed = surface->seed();

  // Each block() finishes one event before the next starts, which lets the journal be checked by
  // index below. Six calls follow, the last a composite of three touches.
  FBSimulatorHIDEvent::tapAtX(60, 120)->performOnHID(hid).block();
  FBSimulatorHIDEvent::tapAtX(10, 20, 0.5)->performOnHID(hid).block();
  FBSimulatorHIDEvent::swipe(10, 10, 100, 200, DEFAULT_SWIPE_DELTA, 0.25)->performOnHID(hid).block();
  FBSimulatorHIDEvent::shortKeyPress(4)->performOnHID(hid).block();
  FBSimulatorHIDEvent::shortButtonPress(2)->performOnHID(hid).block();
  FBSimulatorHIDEvent::eventWithEvents({FBSimulatorHIDEvent::touchDownAtX(5, 6), FBSimulatorHIDEvent::touchDownAtX(7, 8),
                                        FBSimulatorHIDEvent::touchUpAtX(7, 8)})
      ->performOnHID(hid)
      .block();
  EXPECT_NE(surface->seed(), seed);
  // At least one damage callback per performed event; extra ones are allowed.
  EXPECT_TRUE(consumer->waitFor([&] { return consumer->damage >= 6; }));

  auto journal = events(udid);
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[0]["source"], "hid");
  // The coordinate arrives as it was given, not multiplied by the screen scale.
  EXPECT_EQ(journal[0]["x"], 60.0);
  EXPECT_EQ(journal[1]["duration"], 0.5);
  EXPECT_EQ(journal[2]["delta"], DEFAULT_SWIPE_DELTA);
  EXPECT_EQ(journal[3]["keyCode"], 4);
  EXPECT_EQ(journal[4]["button"], 2);
  ASSERT_EQ(journal[5]["events"].size(), 3u);  // one composite event, delivered as one
  EXPECT_EQ(journal[5]["events"][2]["phase"], "up");

  // Through simctl io as well: the same journal, another source.
  ASSERT_EQ(simctl({"io", udid, "tap", "3", "4"}).status, 0);
  EXPECT_EQ(events(udid).back()["source"], "simctl");

  std::vector<std::uint8_t> pixels(surface->bytesPerRow() * surface->height());
  EXPECT_TRUE(surface->copyPixels(pixels));
  ASSERT_EQ(simctl({"ui", udid, "rotate", "landscapeLeft"}).status, 0);
  // The wait ends at the first recorded surface, so it finds the rotated one only as long as
  // attaching the consumer does not itself record the current surface.
  ASSERT_TRUE(consumer->waitFor([&] { return !consumer->surfaces.empty(); }));
  auto rotated = consumer->surfaces.back();
  EXPECT_NE(rotated->generation(), surface->generation());
  // Landscape swaps the sides of the 240 by 480 screen.
  EXPECT_EQ(rotated->width(), 480u);
  EXPECT_FALSE(surface->copyPixels(pixels));  // the old surface is gone
  std::vector<std::uint8_t> landscape(rotated->bytesPerRow() * rotated->height());
  EXPECT_TRUE(rotated->copyPixels(landscape));
  framebuffer->detachConsumer(consumer);

  ASSERT_EQ(simctl({"shutdown", udid}).status, 0);
  // The simulator, framebuffer and HID objects were all obtained before the shutdown; each must
  // notice it rather than answer from what it knew then.
  EXPECT_EQ(simulator->state(), 1u);
  EXPECT_FALSE(framebuffer->extractImmediatelyAvailableSurface());
  EXPECT_THROW(FBSimulatorHIDEvent::tapAtX(1, 1)->performOnHID(hid).block(), FBControlCoreError);
  EXPECT_THROW(simulator->connectToFramebuffer().block(), FBControlCoreError);
}

// What the layer logs, line by line, while it is installed.
class RecordedFrameworkLog : public FrameworkLogOutput {
 public:
  void write(FrameworkLogLevel, std::string_view message) noexcept override {
    std::lock_guard lock(mutex_);
    // Copies the text, since a string_view does not keep its characters alive after the call.
    lines_.emplace_back(message);
  }
  // Returns a copy made under the lock, so callers can compare it while more lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A walk lists every device whose files it can read and skips the others at
// once, each with one log line naming the file, however often the set is
// walked; a file that was readable in between is named again.
TEST_F(SimulatorFramework, AWalkSkipsDeviceFilesItCannotReadAndNamesEachOnce) {
  const auto good = create("A Good");
  const auto unreadable = create("B Unreadable");
  const auto pidless = create("C Pidless");
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that simply
  // opened this file would hang.
  const auto record = spoil(unreadable, DeviceFiles::kRecord, Spoiled::fifo);
  const auto pid = spoil(pidless, DeviceFiles::kPid, Spoiled::fifo);
  auto log = std::make_shared<RecordedFrameworkLog>();
  setFrameworkLogOutput(log);
  auto frameworks = control();

  auto walk = [&] {
    std::vector<std::pair<std::string, unsigned>> found;
    for (const auto& simulator : frameworks->set()->allSimulators()) found.emplace_back(simulator->udid(), simulator->state());
    return found;
  };
  using Found = std::vector<std::pair<std::string, unsigned>>;
  // An unreadable record drops the device from the list, while an unreadable pid file leaves it
  // listed as not running, state 1.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(walk(), (Found{{good, 1u}, {pidless, 1u}})) << round;
  EXPECT_EQ(frameworks->set()->simulatorWithUDID(unreadable), nullptr);
  const std::string fifoRecord = "skipped " + record.string() + ": it is a FIFO, not a regular file";
  const std::string fifoPid = "skipped " + pid.string() + ": it is a FIFO, not a regular file";
  // The match is exact: three walks and one lookup by UDID together logged only these two lines.
  EXPECT_THAT(log->lines(), ::testing::UnorderedElementsAre(fifoRecord, fifoPid));

  // The FIFO has to go first, so that the save puts a regular file at this path.
  std::filesystem::remove(record);
  set().save({.udid = unreadable,
              .name = "B Unreadable",
              .deviceTypeIdentifier = "com.tessaran.SimDeviceType.Test-Phone",
              .runtimeIdentifier = "com.apple.CoreSimulator.SimRuntime.iOS-18-2",
              .screen = {240, 480, 2}});
  EXPECT_EQ(walk(), (Found{{good, 1u}, {unreadable, 1u}, {pidless, 1u}}));
  spoil(unreadable, DeviceFiles::kRecord, Spoiled::fifo);
  EXPECT_EQ(walk(), (Found{{good, 1u}, {pidless, 1u}}));
  // The record is named twice because a walk read it successfully in between; the pid file stayed
  // a FIFO throughout and is still named once.
  EXPECT_THAT(log->lines(), ::testing::UnorderedElementsAre(fifoRecord, fifoPid, fifoRecord));
  // The log output is set globally, so the recorder must be taken out before other tests run.
  setFrameworkLogOutput(nullptr);
}

}  // namespace
}  // namespace tessaran::sim
