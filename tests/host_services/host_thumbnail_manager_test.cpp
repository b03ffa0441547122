// The thumbnail manager on a manual clock with a scripted inventory and
// thumbnail service: consumers, suspensions, the veto, generation drops,
// pruning, and one-off refreshes one at a time.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "host_core/capture_test_support.h"
#include "host_core/host_thumbnail_error.h"
#include "host_services/host_thumbnail_manager.h"
#include "host_services/support/manual_sleeper.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::CaptureRuntime;
using testing::ManualSleeper;

std::string text(const JPEGData& data) { return {data.begin(), data.end()}; }

// What the fakes share with the test, under one lock.
struct Script {
  // Every access to the fields below holds this mutex, because the fakes run on the runtime's
  // threads while the test changes and reads the script from its own.
  std::mutex mutex;
  std::vector<std::string> booted;
  bool targetsFail = false;
  bool simulatorsFail = false;
  bool allowed = true;
  std::set<std::string> failing;
  // Counted on entry to the fetch, so a fetch that then throws counts too. A refresh turned away
  // before the inventory is asked leaves it as it was.
  int targetFetches = 0;
  int captures = 0;
  int capturesRunning = 0;
  int maxCapturesRunning = 0;
  // Successful captures per simulator. The number becomes the picture's text, so "A#3" is the
  // third capture of A that succeeded; a failed one takes no number.
  std::map<std::string, int> rounds;
  // The simulators whose screen stamp can be read, and those whose read fails.
  std::map<std::string, ScreenStamp> stamps;
  std::set<std::string> stampsFail;
  // While set, captures wait for it to be cancelled.
  std::shared_ptr<asio::steady_timer> hold;
};

// Stands in for a screen capture in two locked steps with an optional wait between them. The first
// step counts the capture as running, the second ends it and decides its outcome. Failure and the
// picture's number are therefore settled after the hold, by the script as it stands then. The
// parameters are taken by value so that they live in the coroutine frame across the wait.
asio::awaitable<JPEGData> scriptedCapture(std::shared_ptr<Script> script, std::string udid) {
  std::shared_ptr<asio::steady_timer> hold;
  {
    // This lock must be gone before the wait below: release() needs the same mutex to lift the
    // hold, and a capture that kept it while suspended would block the test for good.
    std::lock_guard lock(script->mutex);
    ++script->captures;
    script->maxCapturesRunning = std::max(script->maxCapturesRunning, ++script->capturesRunning);
    hold = script->hold;
  }
  // Cancelling the timer is the normal way out of this wait. as_tuple hands the cancellation back
  // as a value; without it the await would throw and the capture would neither lower
  // capturesRunning nor return a picture.
  if (hold) co_await hold->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(script->mutex);
  // Lowering the count and raising the round number happen under one lock, so a test that sees
  // capturesRunning at 0 also sees the final round numbers.
  --script->capturesRunning;
  if (script->failing.contains(udid)) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
  std::string bytes = udid + "#" + std::to_string(++script->rounds[udid]);
  co_return JPEGData(bytes.begin(), bytes.end());
}

class HostThumbnailManagerTest : public ::testing::Test {
 protected:
  // Builds the manager over fakes that all share script_. The lambdas that are coroutines
  // themselves read their captures from the closure object, not from the coroutine frame, so the
  // closure has to outlive each call it started; captureSimulator instead passes the script on by
  // value.
  void SetUp() override {
    HostThumbnailManager::FetchTargets targets = [script = script_]() -> asio::awaitable<std::vector<SimulatorTargetSummary>> {
      std::lock_guard lock(script->mutex);
      ++script->targetFetches;
      if (script->targetsFail) throw std::runtime_error("simctl failed");
      std::vector<SimulatorTargetSummary> summaries;
      for (const auto& udid : script->booted) summaries.push_back({.udid = udid, .state = SimulatorState::booted});
      co_return summaries;
    };
    HostThumbnailManager::FetchSimulators simulators = [script = script_]() -> asio::awaitable<std::vector<SimulatorInfo>> {
      std::lock_guard lock(script->mutex);
      if (script->simulatorsFail) throw std::runtime_error("simctl failed");
      co_return std::vector<SimulatorInfo>{};
    };
    HostThumbnailService service;
    service.captureSimulator = [script = script_](std::string udid, std::optional<double>) {
      return scriptedCapture(script, std::move(udid));
    };
    service.captureWindow = [](std::uint32_t, std::optional<double>) -> asio::awaitable<JPEGData> {
      throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
      // Never reached, but the co_return makes this lambda a coroutine, so the error is thrown
      // when the result is awaited and not already when the function is called.
      co_return JPEGData{};
    };
    // Gives three outcomes: a throw for a simulator in stampsFail, nullopt for one without an
    // entry in stamps, and otherwise the scripted stamp. By default stamps is empty, which is why
    // most tests see a new capture in each round.
    service.screenStamp = [script = script_](std::string udid) -> asio::awaitable<std::optional<ScreenStamp>> {
      std::lock_guard lock(script->mutex);
      if (script->stampsFail.contains(udid)) throw std::runtime_error("framebuffer unreadable");
      auto stamp = script->stamps.find(udid);
      co_return stamp == script->stamps.end() ? std::nullopt : std::optional(stamp->second);
    };
    HostThumbnailManager::ShouldRefresh allowed = [script = script_]() -> asio::awaitable<bool> {
      std::lock_guard lock(script->mutex);
      co_return script->allowed;
    };
    WallNow wallClock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(wallSeconds_.load())); };
    manager_ = HostThumbnailManager::create(runtime_.executor(), std::move(targets), std::move(simulators),
                                            std::move(service),
                                            {.interval = 2s,
                                             .maxPixelSize = 1080,
                                             .shouldRefresh = std::move(allowed),
                                             .sleep = countedSleep(),
                                             .wallClock = std::move(wallClock),
                                             .restAfterUnreadRounds = restAfterUnreadRounds_});
  }

  // Lifts the hold first, so that no capture is left waiting on a timer that only a cancel can end
  // while the manager is being stopped.
  void TearDown() override {
    release();
    runtime_.await(manager_->stopAll());
  }

  void boot(std::vector<std::string> udids) {
    std::lock_guard lock(script_->mutex);
    script_->booted = std::move(udids);
  }
  // Runs the callback with the script locked. The mutex is not recursive, so the callback must not
  // call boot(), change(), read() or release(), nor wait for anything that a fake has to do.
  template <class Change>
  void change(Change change) {
    std::lock_guard lock(script_->mutex);
    change(*script_);
  }
  template <class Read>
  auto read(Read read) {
    std::lock_guard lock(script_->mutex);
    return read(*script_);
  }

  // The timer's expiry is the largest time point, so waiting captures go on only when release()
  // cancels it. Captures that began before this call hold no timer and are not stopped.
  void holdCaptures() {
    auto timer = std::make_shared<asio::steady_timer>(runtime_.executor(), asio::steady_timer::time_point::max());
    change([&](Script& script) { script.hold = timer; });
  }
  // Takes the timer out of the script under the lock, so later captures do not wait, then cancels
  // it on its own executor instead of from the test's thread. The posted handler shares ownership
  // and keeps the timer alive until then. A second call, such as the one from TearDown(), finds
  // null and does nothing.
  void release() {
    std::shared_ptr<asio::steady_timer> timer;
    change([&](Script& script) { timer = std::exchange(script.hold, nullptr); });
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  // Wraps the manual sleeper and counts each pause as it is asked for. Since the loop pauses after
  // a round, the count also tells a test that the round before has ended.
  SleepFunction countedSleep() {
    return [this, sleep = sleeper_.function()](std::chrono::nanoseconds duration) {
      sleeps_.fetch_add(1);
      return sleep(duration);
    };
  }
  // Lets the loop's pause run out once the loop has begun it.
  void advanceLoop() {
    // Waits for a pause not yet accounted for, so that time is not advanced while the loop is
    // still in its round. With sleeps_ at 1 and sleepsSeen_ at 0 it goes on at once; the next call
    // waits for the second pause. The 2 s match the interval set in SetUp(). A failed ASSERT
    // leaves only this helper, not the test.
    ASSERT_TRUE(eventually([&] { return sleeps_.load() > sleepsSeen_; }));
    sleepsSeen_ = sleeps_.load();
    sleeper_.advance(2s);
  }

  std::map<std::string, std::string> cache() {
    std::map<std::string, std::string> texts;
    for (const auto& [udid, entry] : runtime_.await(manager_->cachedThumbnails())) texts[udid] = text(entry.data);
    return texts;
  }

  // Polls (10 s at most, real time only bounds the wait) until it holds.
  template <class Condition>
  bool eventually(Condition condition) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // manager and then the runtime go before the counters, the sleeper and the script that the
  // callbacks use.
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::optional<std::size_t> restAfterUnreadRounds_;  // read by SetUp()
  ManualSleeper sleeper_{ManualClock()};
  std::atomic<std::int64_t> wallSeconds_{1'000'000};
  std::atomic<int> sleeps_{0};
  int sleepsSeen_ = 0;
  CaptureRuntime runtime_;  // loops keep running while a test waits
  std::shared_ptr<HostThumbnailManager> manager_;
};

using Cache = std::map<std::string, std::string>;

TEST_F(HostThumbnailManagerTest, OneConsumerAddedTwiceStartsOneLoopAndItsRemovalEmptiesTheCache) {
  boot({"A", "B"});
  runtime_.await(manager_->addConsumer("panel"));
  runtime_.await(manager_->addConsumer("panel"));
  ASSERT_TRUE(eventually([&] { return cache() == Cache{{"A", "A#1"}, {"B", "B#1"}}; }));
  EXPECT_TRUE(runtime_.await(manager_->isLoopRunning()));
  // The manual clock has not moved, so one loop can have made only one round; a second loop would
  // have fetched the targets again.
  EXPECT_EQ(read([](Script& s) { return s.targetFetches; }), 1);
  auto entries = runtime_.await(manager_->cachedThumbnails());
  EXPECT_EQ(entries.at("A").updatedAt, entries.at("B").updatedAt);

  runtime_.await(manager_->removeConsumer("panel"));
  EXPECT_TRUE(cache().empty());
  EXPECT_FALSE(runtime_.await(manager_->isLoopRunning()));
  EXPECT_EQ(runtime_.await(manager_->thumbnailData("A")), std::nullopt);
}

TEST_F(HostThumbnailManagerTest, TheLoopKeepsImagesOfListedSimulatorsThatFailedAndPrunesTheRest) {
  boot({"A", "B"});
  runtime_.await(manager_->startBackgroundRefresh());
  ASSERT_TRUE(eventually([&] { return cache() == Cache{{"A", "A#1"}, {"B", "B#1"}}; }));

  // B is still listed but can no longer be captured, so its entry keeps both its picture and its
  // date, 10 s behind A's. In the step after, B leaves the list and its entry goes.
  change([](Script& s) { s.failing = {"B"}; });
  wallSeconds_ += 10;
  advanceLoop();
  ASSERT_TRUE(eventually([&] { return cache() == Cache{{"A", "A#2"}, {"B", "B#1"}}; }));
  auto entries = runtime_.await(manager_->cachedThumbnails());
  EXPECT_EQ(entries.at("A").updatedAt - entries.at("B").updatedAt, 10s);

  boot({"A"});
  advanceLoop();
  EXPECT_TRUE(eventually([&] { return cache() == Cache{{"A", "A#3"}}; }));
}

TEST_F(HostThumbnailManagerTest, SuspensionsStopTheLoopKeepTheCacheAndTurnRefreshesAway) {
  boot({"A"});
  runtime_.await(manager_->addConsumer("panel"));
  ASSERT_TRUE(eventually([&] { return cache() == Cache{{"A", "A#1"}}; }));
  const auto generation = runtime_.await(manager_->loopGeneration());

  runtime_.await(manager_->suspend("session-create-1"));
  runtime_.await(manager_->suspend("session-create-1"));
  EXPECT_FALSE(runtime_.await(manager_->isLoopRunning()));
  // The generation moves by one although suspend() was called twice, so the repeated call changes
  // nothing.
  EXPECT_EQ(runtime_.await(manager_->loopGeneration()), generation + 1);
  EXPECT_EQ(cache(), (Cache{{"A", "A#1"}}));
  const int fetches = read([](Script& s) { return s.targetFetches; });
  runtime_.await(manager_->refresh(std::set<std::string>{"A"}));
  runtime_.await(manager_->refreshThumbnails(std::set<std::string>{"Z"}, 0, true));
  EXPECT_EQ(read([](Script& s) { return s.targetFetches; }), fetches);

  // One resume lifts a suspension recorded twice.
  runtime_.await(manager_->resume("session-create-1"));
  EXPECT_TRUE(runtime_.await(manager_->isLoopRunning()));
  // The resumed loop starts with a round instead of a pause: A#2 appears without the clock being
  // advanced.
  EXPECT_TRUE(eventually([&] { return cache() == Cache{{"A", "A#2"}}; }));
}

TEST_F(HostThumbnailManagerTest, StopAllForgetsConsumersButKeepsSuspensions) {
  boot({"A"});
  runtime_.await(manager_->suspend("session-create-2"));
  runtime_.await(manager_->addConsumer("panel"));
  // Drops "panel" but not the suspension, so "video", added next, starts no loop until the resume.
  // The first picture being A#1 shows that nothing was captured before that.
  runtime_.await(manager_->stopAll());
  runtime_.await(manager_->addConsumer("video"));
  EXPECT_FALSE(runtime_.await(manager_->isLoopRunning()));
  runtime_.await(manager_->resume("session-create-2"));
  EXPECT_TRUE(runtime_.await(manager_->isLoopRunning()));
  EXPECT_TRUE(eventually([&] { return cache() == Cache{{"A", "A#1"}}; }));
}

TEST_F(HostThumbnailManagerTest, ALoopRefreshThatOutlivesItsLoopStoresNothing) {
  boot({"A"});
  holdCaptures();
  runtime_.await(manager_->addConsumer("panel"));
  ASSERT_TRUE(eventually([&] { return read([](Script& s) { return s.capturesRunning; }) == 1; }));
  runtime_.await(manager_->removeConsumer("panel"));
  release();
  ASSERT_TRUE(eventually([&] { return read([](Script& s) { return s.capturesRunning; }) == 0; }));
  // A one-off refresh after it is served by the store it makes itself.
  runtime_.await(manager_->refresh(std::set<std::string>{"A"}));
  // The abandoned capture succeeded and took number 1, but its picture was not stored; the one-off
  // refresh therefore brings A#2.
  EXPECT_EQ(cache(), (Cache{{"A", "A#2"}}));
  EXPECT_FALSE(runtime_.await(manager_->isLoopRunning()));
}

TEST_F(HostThumbnailManagerTest, AStaleGenerationDropsTheResultsAndAOneOffRefreshKeepsOtherEntries) {
  boot({"A", "B"});
  runtime_.await(manager_->refresh(std::nullopt));
  EXPECT_EQ(cache(), (Cache{{"A", "A#1"}, {"B", "B#1"}}));
  // 12345 is not the current generation: A is captured as A#2, but the result is dropped. The next
  // refresh therefore stores A#3, and B, which it did not ask for, stays in the cache.
  runtime_.await(manager_->refreshThumbnails(std::set<std::string>{"A"}, 12345, false));
  EXPECT_EQ(cache(), (Cache{{"A", "A#1"}, {"B", "B#1"}}));
  runtime_.await(manager_->refresh(std::set<std::string>{"A"}));
  EXPECT_EQ(cache(), (Cache{{"A", "A#3"}, {"B", "B#1"}}));
}

TEST_F(HostThumbnailManagerTest, TheVetoAndAFailingTargetFetchEndARefreshWithoutCapturing) {
  boot({"A"});
  change([](Script& s) { s.allowed = false; });
  runtime_.await(manager_->refresh(std::nullopt));
  // No fetch at all shows that the veto is asked before the inventory.
  EXPECT_EQ(read([](Script& s) { return s.targetFetches; }), 0);
  change([](Script& s) {
    s.allowed = true;
    s.targetsFail = true;
  });
  runtime_.await(manager_->refresh(std::nullopt));
  EXPECT_EQ(read([](Script& s) { return s.captures; }), 0);
  // A failing simulator list only costs the screen map.
  change([](Script& s) {
    s.targetsFail = false;
    s.simulatorsFail = true;
  });
  runtime_.await(manager_->refresh(std::nullopt));
  EXPECT_EQ(cache(), (Cache{{"A", "A#1"}}));
}

TEST_F(HostThumbnailManagerTest, OneOffRefreshesRunOneAtATimeAndACoveredOneWaitsForTheRunningOne) {
  boot({"A", "B"});
  holdCaptures();
  auto first = runtime_.spawn(manager_->refresh(std::set<std::string>{"A"}));
  ASSERT_TRUE(eventually([&] { return read([](Script& s) { return s.capturesRunning; }) == 1; }));
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(runtime_.spawn(manager_->refresh(std::set<std::string>{"A"})));
  auto other = runtime_.spawn(manager_->refresh(std::set<std::string>{"B"}));
  // A simulator that is not booted is not covered by the running refresh, so this call makes a
  // round of its own: it fetches the targets, finds none to capture and leaves the cache alone.
  auto unknown = runtime_.spawn(manager_->refresh(std::set<std::string>{"0F4C2D3E-UNKNOWN"}));
  // Nothing else starts while the first runs.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read([](Script& s) { return s.targetFetches; }), 1);

  release();
  first.get();
  for (auto& future : waiting) future.get();
  other.get();
  unknown.get();
  EXPECT_EQ(read([](Script& s) { return s.maxCapturesRunning; }), 1);
  // The first, then B's and the unknown one's, one after the other; the
  // covered ones started none of their own.
  EXPECT_EQ(read([](Script& s) { return s.targetFetches; }), 3);
  EXPECT_EQ(cache(), (Cache{{"A", "A#1"}, {"B", "B#1"}}));
}

// Across refresh periods on the manual clock: a screen whose stamp stays is
// captured once and its picture is dated anew each round; a new counter, a
// device booted again (another framebuffer, the same counter) and a capture
// that failed at the current stamp are captured again; a screen without a
// readable stamp is captured every round.
TEST_F(HostThumbnailManagerTest, OnlyAScreenThatChangedSinceItsPictureIsCapturedAgain) {
  boot({"A", "B", "C"});
  change([](Script& s) {
    s.stamps = {{"A", {.framebuffer = 7, .seed = 2}}};
    s.stampsFail = {"C"};
  });
  runtime_.await(manager_->addConsumer("panel"));
  ASSERT_TRUE(eventually([&] { return cache() == Cache{{"A", "A#1"}, {"B", "B#1"}, {"C", "C#1"}}; }));
  // One period after another: B and C, which have no stamp, stand for the round's end.
  auto nextRound = [&](int round) {
    // The wall clock moves with the manual one, so that a picture kept from an earlier round can
    // be seen to take the new round's date.
    wallSeconds_ += 2;
    advanceLoop();
    const std::string b = "B#" + std::to_string(round);
    ASSERT_TRUE(eventually([&] { return cache()["B"] == b && cache()["C"] == "C#" + std::to_string(round); }));
  };
  for (int round = 2; round <= 4; ++round) nextRound(round);
  EXPECT_EQ(cache()["A"], "A#1");
  EXPECT_EQ(read([](Script& s) { return s.rounds["A"]; }), 1);
  auto entries = runtime_.await(manager_->cachedThumbnails());
  EXPECT_EQ(entries.at("A").updatedAt, entries.at("B").updatedAt);

  // Each step changes the script while the loop pauses, runs one round and names the picture A
  // must then show. Framebuffer and seed both count: going from 7 to 8 with the seed still at 4
  // brings A#3. The failed capture at seed 6 leaves A#3 in place and does not settle that stamp,
  // so the next round captures the same frame as A#4.
  struct Step {
    const char* name;
    std::function<void(Script&)> change;
    const char* picture;
  };
  const Step steps[] = {
      {"a new frame", [](Script& s) { s.stamps["A"].seed = 4; }, "A#2"},
      {"still again", [](Script&) {}, "A#2"},
      {"booted again, the same counter", [](Script& s) { s.stamps["A"].framebuffer = 8; }, "A#3"},
      {"a new frame whose capture fails",
       [](Script& s) {
         s.stamps["A"].seed = 6;
         s.failing = {"A"};
       },
       "A#3"},
      {"the same frame, captured now", [](Script& s) { s.failing.clear(); }, "A#4"},
      {"still once more", [](Script&) {}, "A#4"},
  };
  int round = 4;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    change(step.change);
    nextRound(++round);
    EXPECT_EQ(cache()["A"], step.picture);
  }
  EXPECT_EQ(read([](Script& s) { return s.rounds["A"]; }), 4);
}

// The loop only the background consumer holds rests after two rounds that
// nobody read.
class HostThumbnailManagerRestTest : public HostThumbnailManagerTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp(), which passes the value to the manager as it creates it.
    restAfterUnreadRounds_ = 2;
    HostThumbnailManagerTest::SetUp();
  }
  // Asks the script and not the manager, so waiting on it does not count as reading a picture.
  int fetches() { return read([](Script& s) { return s.targetFetches; }); }
  bool resting() { return runtime_.await(manager_->isResting()); }
};

TEST_F(HostThumbnailManagerRestTest, AnUnreadLoopRestsAndTheNextReaderGetsAFreshCapture) {
  boot({"A"});
  runtime_.await(manager_->startBackgroundRefresh());
  ASSERT_TRUE(eventually([&] { return fetches() == 1; }));
  advanceLoop();
  // Two rounds nobody read: the loop ends instead of pausing again.
  ASSERT_TRUE(eventually([&] { return resting(); }));
  EXPECT_FALSE(runtime_.await(manager_->isLoopRunning()));
  EXPECT_EQ(fetches(), 2);
  // One pause for two rounds: it lies between them, and after the second the loop ended without
  // asking for another.
  EXPECT_EQ(sleeps_.load(), 1);

  // Read long after the last round: its picture is gone, and the loop runs again.
  wallSeconds_ += 10;
  EXPECT_EQ(runtime_.await(manager_->thumbnailData("A")), std::nullopt);
  EXPECT_FALSE(resting());
  ASSERT_TRUE(eventually([&] { return fetches() == 3; }));
  ASSERT_TRUE(eventually([&] { return read([](Script& s) { return s.rounds["A"]; }) == 3; }));

  // Rested again right after a round, its picture is still current and stays.
  advanceLoop();
  ASSERT_TRUE(eventually([&] { return resting(); }));
  EXPECT_EQ(fetches(), 4);
  auto data = runtime_.await(manager_->thumbnailData("A"));
  ASSERT_TRUE(data);
  EXPECT_EQ(text(*data), "A#4");
  EXPECT_TRUE(runtime_.await(manager_->isLoopRunning()));
}

TEST_F(HostThumbnailManagerRestTest, ReadsAndOtherConsumersKeepTheLoopGoing) {
  boot({"A"});
  runtime_.await(manager_->startBackgroundRefresh());
  ASSERT_TRUE(eventually([&] { return fetches() == 1; }));
  // A reader every round, once the round before has ended.
  for (int round = 2; round <= 4; ++round) {
    // The pause numbered round - 1 follows the round before, so the read falls between two rounds
    // and the unread count does not reach two.
    ASSERT_TRUE(eventually([&] { return sleeps_.load() == round - 1; }));
    EXPECT_TRUE(runtime_.await(manager_->cachedThumbnail("A")));
    advanceLoop();
    ASSERT_TRUE(eventually([&] { return fetches() == round; }));
  }
  EXPECT_FALSE(resting());
  // A consumer of its own (a video socket) wants fresh pictures read or not.
  runtime_.await(manager_->addConsumer("video"));
  // Three rounds without a read, one more than the limit of two, so the loop would rest here if
  // "video" did not hold it.
  for (int round = 5; round <= 7; ++round) {
    advanceLoop();
    ASSERT_TRUE(eventually([&] { return fetches() == round; }));
  }
  EXPECT_FALSE(resting());
  EXPECT_TRUE(runtime_.await(manager_->isLoopRunning()));
}

}  // namespace
}  // namespace tessaran
