#include <signal.h>

#include <gmock/gmock.h>
#include <set>
#include <thread>

#include "simulator_bridge/hid_protocol.h"
#include "simulator_bridge/shared_framebuffer.h"
#include "standin_fixture.h"

namespace tessaran::testing {
namespace {

using ::testing::HasSubstr;

class Device : public StandInToolchain {
 protected:
  std::vector<json::Json> events(const std::string& udid) const {
    std::vector<json::Json> result;
    std::ifstream in(set().file(udid, sim::DeviceFiles::kEvents));
    for (std::string line; std::getline(in, line);) result.push_back(json::parse(line));
    return result;
  }
  sim::HidConnection hid(const std::string& udid) const {
    return sim::HidConnection::connect(set().file(udid, sim::DeviceFiles::kHidSocket));
  }
};

TEST_F(Device, InputFromSimctlAndTheSocketLandsInTheJournalInPoints) {
  auto udid = create("Phone");
  boot(udid);
  ASSERT_EQ(simctl({"io", udid, "tap", "30", "45"}).status, 0);
  ASSERT_EQ(simctl({"io", udid, "swipe", "10", "20", "100", "200", "300"}).status, 0);
  ASSERT_EQ(simctl({"io", udid, "key", "hi there"}).status, 0);

  auto connection = hid(udid);
  auto hello = connection.request({{"type", "hello"}});
  EXPECT_EQ(hello["widthPixels"], 240);
  EXPECT_EQ(hello["heightPixels"], 480);
  EXPECT_EQ(hello["scale"], 2.0);
  EXPECT_EQ(hello["swipeDelta"], sim::kDefaultSwipeDelta);
  connection.request({{"type", "tap"}, {"x", 60.5}, {"y", 120.25}, {"duration", 0.5}});
  connection.request({{"type", "touch"}, {"events", {{{"phase", "down"}, {"x", 1}, {"y", 2}}, {{"phase", "up"}, {"x", 1}, {"y", 2}}}}});
  connection.request({{"type", "button"}, {"button", 2}});
  connection.request({{"type", "key"}, {"keyCode", 4}});
  EXPECT_THROW(connection.request({{"type", "tap"}, {"x", "left"}, {"y", 1}}), sim::HidError);
  EXPECT_THROW(connection.request({{"type", "teleport"}}), sim::HidError);

  auto journal = events(udid);
  ASSERT_EQ(journal.size(), 7u);
  EXPECT_EQ(journal[0]["source"], "simctl");
  EXPECT_EQ(journal[0]["type"], "tap");
  EXPECT_EQ(journal[0]["x"], 30.0);
  EXPECT_EQ(journal[0]["y"], 45.0);
  EXPECT_EQ(journal[1]["gesture"], "swipe");
  EXPECT_EQ(journal[1]["xEnd"], 100.0);
  EXPECT_EQ(journal[1]["duration"], 0.3);
  EXPECT_EQ(journal[2]["text"], "hi there");
  EXPECT_EQ(journal[3]["source"], "hid");
  EXPECT_EQ(journal[3]["x"], 60.5);
  EXPECT_EQ(journal[3]["duration"], 0.5);
  EXPECT_EQ(journal[4]["type"], "touch");
  EXPECT_EQ(journal[5]["button"], 2);
  EXPECT_EQ(journal[6]["keyCode"], 4);
  EXPECT_THAT(readFile(set().file(udid, sim::DeviceFiles::kSystemLog)), HasSubstr("[com.apple.SpringBoard:input] tap at (30.000000, 45.000000)"));
}

TEST_F(Device, FramesReadWhileTheDeviceDrawsAreWholeAndRotationReplacesTheSurface) {
  auto udid = create("Phone");
  boot(udid);
  auto framebuffer = sim::SharedFramebuffer::open(set().file(udid, sim::DeviceFiles::kFramebuffer));
  ASSERT_TRUE(framebuffer);
  // Draw from another connection for as long as frames are copied: the reader
  // copies until it has seen kFrames different frames and only then lets the
  // drawing stop, so the copies overlap the drawing however a busy machine
  // schedules the two threads (a fixed number of taps could all be drawn
  // while the reader waited for a core).
  constexpr int kFrames = 10;
  constexpr int kMaxTaps = 3000;  // only guards against a hang
  std::atomic<bool> enough = false;
  std::atomic<bool> stopped = false;
  std::thread input([&] {
    auto connection = hid(udid);
    for (int index = 0; index < kMaxTaps && !enough; ++index) {
      connection.request({{"type", "tap"}, {"x", (index * 2) % 300}, {"y", 100}});
    }
    stopped = true;
  });
  // A failed assertion below leaves the test early: the drawing stops and its
  // thread is joined either way.
  struct StopDrawing {
    std::atomic<bool>& enough;
    std::thread& input;
    ~StopDrawing() {
      enough = true;
      if (input.joinable()) input.join();
    }
  } stopDrawing{enough, input};
  std::vector<std::uint8_t> pixels;
  std::uint32_t lastSeed = 0;
  int distinct = 0;
  while (distinct < kFrames && !stopped) {
    auto frame = framebuffer->copyFrame(pixels);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->seed % 2, 0u);
    EXPECT_EQ(pixels.size(), std::size_t{frame->width} * frame->height * 4);
    // Every pixel of a finished frame is opaque; the device writes no other alpha.
    for (std::size_t alpha = 3; alpha < pixels.size(); alpha += 4 * 97) ASSERT_EQ(pixels[alpha], 0xFF);
    if (frame->seed != lastSeed) ++distinct;
    lastSeed = frame->seed;
  }
  enough = true;
  input.join();
  EXPECT_GE(distinct, kFrames) << "the reader saw too few frames while the device drew";

  // Subscribed only now: the drawing above sends a notice per frame, which
  // would fill the connection before the one this part looks for.
  auto subscriber = hid(udid);
  subscriber.request({{"type", "subscribe"}});
  auto before = framebuffer->describe();
  ASSERT_EQ(simctl({"ui", udid, "rotate", "landscapeRight"}).status, 0);
  auto after = framebuffer->describe();
  EXPECT_NE(after.generation, before.generation);
  EXPECT_EQ(after.width, before.height);
  EXPECT_EQ(after.height, before.width);
  bool sawSurface = false;
  // The clock's notices come every second: the deadline only guards a hang.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < giveUp) {
    auto notice = subscriber.nextNotice(std::chrono::seconds(2));
    if (!notice) break;
    if ((*notice)["notice"] == "surface") {
      EXPECT_EQ((*notice)["generation"], after.generation);
      EXPECT_EQ((*notice)["widthPixels"], after.width);
      sawSurface = true;
      break;
    }
  }
  EXPECT_TRUE(sawSurface);

  auto png = simctl({"io", udid, "screenshot", "-"});
  ASSERT_EQ(png.status, 0) << png.stderr;
  ASSERT_GT(png.stdout.size(), 24u);
  EXPECT_EQ(png.stdout.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png.stdout[at])) << 24) | (std::uint32_t(std::uint8_t(png.stdout[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png.stdout[at + 2])) << 8) | std::uint8_t(png.stdout[at + 3]);
  };
  EXPECT_EQ(be32(16), after.width);
  EXPECT_EQ(be32(20), after.height);
}

// In motion the device publishes frame after frame with no input, each one
// different; switched off it settles back to the clock alone.
TEST_F(Device, MotionKeepsTheScreenChangingUntilSwitchedOff) {
  auto udid = create("Phone");
  boot(udid);
  auto subscriber = hid(udid);
  subscriber.request({{"type", "subscribe"}});
  ASSERT_EQ(simctl({"io", udid, "motion", "on"}).status, 0);
  std::set<std::uint32_t> seeds;
  // The limit only guards against a device that stops drawing.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seeds.size() < 40 && std::chrono::steady_clock::now() < limit) {
    auto notice = subscriber.nextNotice(std::chrono::seconds(10));
    ASSERT_TRUE(notice) << "the device stopped publishing frames";
    if ((*notice)["notice"] == "damage") seeds.insert((*notice)["seed"].get<std::uint32_t>());
  }
  EXPECT_EQ(seeds.size(), 40u);

  ASSERT_EQ(simctl({"io", udid, "motion", "off"}).status, 0);
  auto bad = simctl({"io", udid, "motion", "fast"});
  EXPECT_NE(bad.status, 0);
  EXPECT_THAT(bad.stderr, HasSubstr("Invalid motion"));
  auto connection = hid(udid);
  EXPECT_THROW(connection.request({{"type", "motion"}}), sim::HidError);
  auto journal = events(udid);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["type"], "motion");
  EXPECT_EQ(journal[0]["on"], true);
  EXPECT_EQ(journal[1]["on"], false);
  EXPECT_THAT(readFile(set().file(udid, sim::DeviceFiles::kSystemLog)), HasSubstr("motion off"));
}

TEST_F(Device, LogStreamFollowsUntilTheDeviceStops) {
  auto udid = create("Phone");
  boot(udid);
  HostProcessResult stream;
  std::thread follower([&] {
    stream = simctl({"spawn", udid, "log", "stream", "--style", "compact", "--predicate", "category == \"input\""});
  });
  // The stream starts at the log's end: wait until it has its header, then act.
  for (int attempt = 0; attempt < 100 && journal().back().at("arguments")[0] != "spawn"; ++attempt) usleep(10000);
  usleep(300000);
  ASSERT_EQ(simctl({"io", udid, "button", "home"}).status, 0);
  usleep(300000);
  ASSERT_EQ(simctl({"shutdown", udid}).status, 0);
  follower.join();
  EXPECT_FALSE(stream.timedOut);
  EXPECT_EQ(stream.status, 0);
  EXPECT_THAT(stream.stdout, HasSubstr("[com.apple.SpringBoard:input] button home"));
  EXPECT_THAT(stream.stdout, ::testing::Not(HasSubstr("heartbeat")));
  EXPECT_THAT(stream.stdout, ::testing::Not(HasSubstr("device booted")));
}

}  // namespace
}  // namespace tessaran::testing
