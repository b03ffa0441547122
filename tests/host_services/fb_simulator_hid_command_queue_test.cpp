/*
 * Drives the HID command queue against simulators made by the fixture and checks what reaches the
 * device. A command goes through perform to a per-simulator session, which the injected opener
 * creates on first use, and the applied input is read back from the device's event file. perform
 * gives true for a command that was carried out or absorbed as a repeat, false for one it
 * declines, and throws FBSimulatorHIDCommandError when the session or the send fails. The opener
 * and sleeper share a call counter, a gate and a list of pauses with the fixture, so tests can see
 * and steer them while a queue is running.
 */
#include "host_services/fb_simulator_hid_command_queue.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>

#include "simulator/standin_fixture.h"
#include "simulator_bridge/simulator_framework.h"
#include "support/run_sync.h"

namespace tessaran::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::chrono_literals;

using Phase = TouchEvent::Phase;
using ErrorCase = FBSimulatorHIDCommandError::Case;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// No test creates a device with this UDID, so opening a session for it fails as not found.
const std::string kUnknownUDID = "11111111-2222-4333-8444-555555555555";

// ts defaults to 0, so commands built without it look alike in time; the queue compares ts when it
// decides whether a key press is a repeat.
CommandEnvelope command(std::string udid, CommandPayload payload, std::int64_t ts = 0) {
  return CommandEnvelope{.ts = ts, .udid = std::move(udid), .payload = std::move(payload)};
}

CommandPayload touches(std::vector<TouchEvent> events) {
  return CommandPayload::multiTouch({.events = std::move(events)});
}

TouchEvent touch(std::int64_t id, Phase phase, double x, double y) {
  return TouchEvent{.id = id, .phase = phase, .x = x, .y = y};
}

// The HID queue error the operation throws, or nothing.
template <class Operation>
std::optional<FBSimulatorHIDCommandError> hidErrorOf(Operation operation) {
  // Other exception types pass through and fail the test, so an untyped error cannot be mistaken
  // for success.
  try {
    operation();
  } catch (const FBSimulatorHIDCommandError& error) {
    return error;
  }
  return std::nullopt;
}

// The parameters are taken by value because a coroutine's frame keeps its own copies, while
// references could dangle once the calling lambda returns. It never suspends for real time: the
// pause is noted and the clock moved by the same amount.
asio::awaitable<void> recordSleep(std::shared_ptr<std::vector<std::chrono::nanoseconds>> sleeps, ManualClock clock,
                                  std::chrono::nanoseconds duration) {
  sleeps->push_back(duration);
  clock.advance(duration);
  co_return;
}

asio::awaitable<void> cancelledSleep(std::chrono::nanoseconds) {
  // The error a cancelled asio timer reports. The unreachable co_return below is what makes this
  // function a coroutine; without it the throw would happen at the call instead of at the await.
  throw std::system_error(asio::error::operation_aborted);
  co_return;
}

class HIDCommandQueueTest : public StandInToolchain {
 protected:
  // Turns the loader's false result and message into an exception, the form in which
  // frameworkSessionOpener takes a failure. The directory is copied into the closure, so it does
  // not refer back to the fixture.
  HIDFrameworksPreflight preflight() const {
    return [dir = developerDir().string()] {
      std::string error;
      if (!sim::FBSimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(dir, &error)) {
        throw std::runtime_error(error);
      }
    };
  }

  // The frameworks' opener on this test's device set, counting its calls.
  FBSimulatorHIDCommandQueue::SessionOpener countingOpener() {
    return [open = frameworkSessionOpener(preflight(), deviceSet_.string()), opened = opened_,
            gate = gate_](const std::string& udid) {
      // Counted before the wait and before the opening can fail. runWithOpeningHeld relies on the
      // first to know that an opening has begun, and the failure tests on the second to count
      // attempts.
      ++*opened;
      // Blocks the thread that runs the opener. That must be one of the blocking_ pool, since the
      // test thread is the one that later releases the gate.
      if (*gate) (*gate)->wait();
      return open(udid);
    };
  }

  // An empty sleeper means the recording one, so pauses land in sleeps_ and take no real time.
  std::shared_ptr<FBSimulatorHIDCommandQueue> makeQueue(SleepFunction sleep = {}) {
    if (!sleep) {
      sleep = [sleeps = sleeps_, clock = clock_](std::chrono::nanoseconds duration) {
        return recordSleep(sleeps, clock, duration);
      };
    }
    // Of the three durations, the tests below exercise 8 ms as the window between drags or swipes
    // and 30 ms as the window for a repeated command.
    return FBSimulatorHIDCommandQueue::create(testContext().get_executor(), blocking_.get_executor(), clock_.source(),
                                              16ms, 8ms, 30ms, countingOpener(), std::move(sleep));
  }

  std::string bootPhone(const std::string& name, const std::string& type = "com.tessaran.SimDeviceType.Test-Phone") {
    auto udid = create(name, type);
    boot(udid);
    return udid;
  }

  // The input the device applied, in order.
  std::vector<json::Json> applied(const std::string& udid) const {
    std::vector<json::Json> entries;
    // The file holds one JSON object per line. If it does not exist yet the stream fails to open
    // and the list is empty, so tests may ask before any input was sent.
    std::ifstream in(set().file(udid, sim::DeviceFiles::kEvents));
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }

  // Starts the commands while the next session opening is held at a gate,
  // lets every one of them reach the queue, then opens the gate and runs
  // them to the end.
  std::vector<std::future<bool>> runWithOpeningHeld(const std::shared_ptr<FBSimulatorHIDCommandQueue>& queue,
                                                    std::vector<CommandEnvelope> envelopes) {
    std::promise<void> release;
    *gate_ = release.get_future().share();
    // The counter runs over the whole test, so a new opening shows only as a change from this
    // value. At least one of the commands must need a new session, or the loop below would not
    // end.
    const int openedBefore = *opened_;
    auto& context = testContext();
    std::vector<std::future<bool>> results;
    for (auto& envelope : envelopes) {
      results.push_back(asio::co_spawn(context, queue->perform(std::move(envelope)), asio::use_future));
    }
    while (*opened_ == openedBefore) {
      // A context that ran out of work stays stopped, and poll would then return at once without
      // running anything; restart clears that before each round.
      context.restart();
      context.poll();
      std::this_thread::yield();
    }
    // The opener may have started before the last commands ran. One more poll on this thread takes
    // them into the queue while the gate is still closed, so they meet an opening in progress.
    context.restart();
    context.poll();
    release.set_value();
    context.restart();
    context.run();
    // Empties the optional, not the shared pointer, so the opener's copy sees it and later
    // openings run without a gate.
    gate_->reset();
    return results;
  }

  ManualClock clock_;
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> sleeps_ = std::make_shared<std::vector<std::chrono::nanoseconds>>();
  std::shared_ptr<std::atomic<int>> opened_ = std::make_shared<std::atomic<int>>(0);
  // The optional sits behind a shared pointer because the opener captures it when the queue is
  // made, while the gate is set and cleared afterwards.
  std::shared_ptr<std::optional<std::shared_future<void>>> gate_ = std::make_shared<std::optional<std::shared_future<void>>>();
  // Declared last and so destroyed first: its destructor joins the threads before the state above
  // goes away.
  asio::thread_pool blocking_{2};
};

TEST_F(HIDCommandQueueTest, CarriesTouchesButtonsAndKeysIntoTheDevice) {
  auto udid = bootPhone("Phone");  // 240 × 480 pixels at scale 2: 120 × 240 points
  auto queue = makeQueue();
  // Coordinates are fractions of the screen, clamped to 0..1 and scaled to points: 0.25 of 240
  // gives 60, while 1.3 and -0.2 land on the edges 120 and 0. Durations go in as milliseconds and
  // arrive as seconds, so 500 becomes 0.5.
  struct Case {
    CommandPayload payload;
    json::Json expected;  // the fields of the applied input
  } cases[] = {
      {CommandPayload::tap({0.5, 0.25}), {{"type", "tap"}, {"x", 60.0}, {"y", 60.0}}},
      {CommandPayload::tap({1.3, -0.2}), {{"type", "tap"}, {"x", 120.0}, {"y", 0.0}}},
      {CommandPayload::press({0.1, 0.2, 500}), {{"type", "tap"}, {"x", 12.0}, {"y", 48.0}, {"duration", 0.5}}},
      {CommandPayload::drag({0, 0, 1, 1, 250}),
       {{"type", "swipe"}, {"xStart", 0.0}, {"yEnd", 240.0}, {"delta", 10.0}, {"duration", 0.25}}},
      {CommandPayload::swipe({0.5, 1, 0.5, 0, 100}), {{"type", "swipe"}, {"yStart", 240.0}, {"yEnd", 0.0}}},
      {CommandPayload::key({4, 0}), {{"type", "key"}, {"keyCode", 4}}},
      {CommandPayload::key({4294967295, 0}), {{"type", "key"}, {"keyCode", 4294967295u}}},
      {CommandPayload::home(), {{"type", "button"}, {"button", 2}}},
      {CommandPayload::lock(), {{"type", "button"}, {"button", 3}}},
  };
  for (const auto& c : cases) {
    // One second is well past the repeat windows. Without it the swipe right after the drag would
    // be absorbed and the entry count would not grow.
    clock_.advance(1s);
    const auto before = applied(udid).size();
    EXPECT_TRUE(runSync(queue->perform(command(udid, c.payload)))) << c.expected.dump();
    auto entries = applied(udid);
    ASSERT_EQ(entries.size(), before + 1) << c.expected.dump();
    // Only the listed fields are compared; the entry may hold others.
    for (const auto& [field, value] : c.expected.items()) EXPECT_EQ(entries.back()[field], value) << c.expected.dump();
    EXPECT_EQ(entries.back()["source"], "hid");
  }
  EXPECT_EQ(*opened_, 1) << "one session serves every command";

  // A double tap: the same tap twice, 50 ms apart on the injected sleeper.
  EXPECT_TRUE(runSync(queue->perform(command(udid, CommandPayload::doubleTap({0, 1})))));
  auto entries = applied(udid);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2]["y"], 240.0);
  EXPECT_EQ(entries.back()["y"], 240.0);
  // One pause in the whole test: the single commands before the double tap did not sleep.
  EXPECT_THAT(*sleeps_, ElementsAre(50ms));
}

TEST_F(HIDCommandQueueTest, ConvertsAtTheScaleOfTheDevice) {
  auto udid = bootPhone("Big Phone", "com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro");  // 1179 × 2556 at 3
  auto queue = makeQueue();
  EXPECT_TRUE(runSync(queue->perform(command(udid, CommandPayload::tap({0.5, 0.5})))));
  auto entries = applied(udid);
  ASSERT_EQ(entries.size(), 1u);
  // 1179 pixels at scale 3 are 393 points, half of which is 196.5; 2556 give 852 and 426.
  EXPECT_EQ(entries[0]["x"], 196.5);
  EXPECT_EQ(entries[0]["y"], 426.0);
}

// Nothing the queue declines is recorded, so it can never cause a later
// command to be absorbed; the caller hands each of these to simctl.
TEST_F(HIDCommandQueueTest, DeclinesWhatItDoesNotCarryOutAndRecordsNothing) {
  auto udid = bootPhone("Phone");
  auto queue = makeQueue();
  // The key codes sit just outside the accepted range, whose upper end 4294967295 is carried in
  // the test above. Finite coordinates off the screen are clamped, but a single NaN or infinity
  // declines the whole command, even at the end of a drag or on the second finger.
  const std::vector<std::pair<const char*, CommandPayload>> declined{
      {"text", CommandPayload::text({"hello"})},
      {"key with modifiers", CommandPayload::key({4, 1})},
      {"negative key code", CommandPayload::key({-1, 0})},
      {"key code over 32 bits", CommandPayload::key({4294967296, 0})},
      {"rotate", CommandPayload::rotate({SimulatorOrientation::landscapeLeft})},
      {"shake", CommandPayload::shake()},
      {"paste", CommandPayload::pasteClipboard()},
      {"screenshot", CommandPayload::screenshot()},
      {"pointer move", CommandPayload::pointerMove({0.5, 0.5, 1})},
      {"pointer scroll", CommandPayload::pointerScroll({0.5, 0.5, 0, 1, Phase::moved})},
      {"open URL", CommandPayload::openURL({"https://example.com"})},
      {"empty multi-touch", touches({})},
      {"tap at NaN", CommandPayload::tap({kNaN, 0.5})},
      {"double tap at infinity", CommandPayload::doubleTap({0.5, kInfinity})},
      {"press at NaN", CommandPayload::press({0.5, kNaN, 100})},
      {"drag to infinity", CommandPayload::drag({0, 0, -kInfinity, 1, 100})},
      {"swipe from NaN", CommandPayload::swipe({kNaN, 0, 1, 1, 100})},
      {"multi-touch with NaN", touches({touch(1, Phase::began, 0.2, 0.2), touch(2, Phase::began, kNaN, 0.5)})},
  };
  for (const auto& [name, payload] : declined) {
    // Each twice, at once: a repeat is not absorbed either.
    EXPECT_FALSE(runSync(queue->perform(command(udid, payload, 7)))) << name;
    EXPECT_FALSE(runSync(queue->perform(command(udid, payload, 7)))) << name;
  }
  EXPECT_EQ(*opened_, 0) << "no session opened for a declined command";
  EXPECT_THAT(applied(udid), IsEmpty());
  // Reads the queue's own memory of keys, drags and fingers, since a trace left there could absorb
  // a later command without showing in the device's file.
  EXPECT_FALSE(runSync(queue->lastKeyEvent(udid)));
  EXPECT_FALSE(runSync(queue->lastDragInstant(udid)));
  EXPECT_THAT(runSync(queue->lastPoints(udid)), IsEmpty()) << "the finite finger of the NaN batch is not tracked";

  // A batch of only stationary fingers opens the session but gives no event.
  EXPECT_FALSE(runSync(queue->perform(command(udid, touches({touch(1, Phase::stationary, 0.5, 0.5)})))));
  EXPECT_THAT(applied(udid), IsEmpty());
}

// Steps on the manual clock: how far it moves first, on which device, what
// is sent, and whether the device applies it.
TEST_F(HIDCommandQueueTest, DropsOnlyRepeatsOnTheSameSimulator) {
  auto a = bootPhone("A Phone");
  auto b = bootPhone("B Phone");
  auto queue = makeQueue();
  const auto drag = CommandPayload::drag({0.1, 0.1, 0.9, 0.9, 50});
  const auto swipe = CommandPayload::swipe({0.9, 0.5, 0.1, 0.5, 50});
  const auto key4 = CommandPayload::key({4, 0});
  // The steps build on each other, so their order and advances matter. Drags and swipes share one
  // window per simulator, measured from the last one applied: the drag at 10 ms passes because the
  // dropped one at 5 ms did not restart it. A key is a repeat if simulator, key and ts all match
  // within 30 ms.
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    // A reference to a or b above, which outlive the array.
    const std::string& udid;
    CommandPayload payload;
    std::int64_t ts;
    bool applied;
  } steps[] = {
      {"first drag", 0ms, a, drag, 1, true},
      {"drag 5 ms later", 5ms, a, drag, 2, false},
      {"drag 10 ms after the first", 5ms, a, drag, 3, true},
      {"swipe 7 ms later: the window is 8 ms", 7ms, a, swipe, 4, false},
      {"swipe 8 ms after the last drag", 1ms, a, swipe, 5, true},
      {"swipe on another simulator within 8 ms", 1ms, b, swipe, 6, true},
      {"drag on the first within 8 ms of it", 1ms, a, drag, 7, false},
      {"a key", 100ms, a, key4, 10, true},
      {"the same command again (same ts) within 30 ms", 10ms, a, key4, 10, false},
      {"a second press of the key (new ts) within 30 ms", 1ms, a, key4, 11, true},
      {"a repeat of that press on another simulator", 1ms, b, key4, 11, true},
      {"the repeat on the first simulator, still within 30 ms", 1ms, a, key4, 11, false},
      {"the repeat 30 ms after the press", 28ms, a, key4, 11, true},
      {"another key of the same ts", 1ms, a, CommandPayload::key({5, 0}), 11, true},
  };
  for (const auto& step : steps) {
    clock_.advance(step.advance);
    const auto before = applied(step.udid).size();
    // True for dropped steps as well: an absorbed repeat counts as handled, so only the device's
    // file tells the two apart.
    EXPECT_TRUE(runSync(queue->perform(command(step.udid, step.payload, step.ts)))) << step.name;
    EXPECT_EQ(applied(step.udid).size(), before + (step.applied ? 1 : 0)) << step.name;
  }
  // One session for each simulator, however the steps alternate between them.
  EXPECT_EQ(*opened_, 2);
}

TEST_F(HIDCommandQueueTest, ConcurrentFirstCommandsShareOneSessionOpening) {
  auto udid = bootPhone("Phone");
  auto queue = makeQueue();
  // The taps share ts 0 but differ in x, and all three must be applied.
  auto results = runWithOpeningHeld(queue, {command(udid, CommandPayload::tap({0.1, 0.5})),
                                             command(udid, CommandPayload::tap({0.2, 0.5})),
                                             command(udid, CommandPayload::tap({0.3, 0.5}))});
  for (auto& result : results) EXPECT_TRUE(result.get());
  EXPECT_EQ(*opened_, 1);
  EXPECT_EQ(applied(udid).size(), 3u);

  // A failed opening is shared by its waiters too, and not kept.
  auto failures = runWithOpeningHeld(queue, {command(kUnknownUDID, CommandPayload::home()),
                                             command(kUnknownUDID, CommandPayload::home())});
  for (auto& failure : failures) {
    // The future rethrows what its coroutine threw, so each waiter is checked for the same typed
    // error.
    auto error = hidErrorOf([&] { failure.get(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, FBSimulatorHIDCommandError::simulatorNotFound(kUnknownUDID));
  }
  // One opening for the three taps and one more for the two failing commands.
  EXPECT_EQ(*opened_, 2);
}

TEST_F(HIDCommandQueueTest, SessionFailuresAreTypedAndNothingIsKept) {
  // Created but not booted, so the device is found and yet no session can be opened on it.
  auto idle = create("Idle");
  auto queue = makeQueue();
  auto notFound = hidErrorOf([&] { runSync(queue->perform(command(kUnknownUDID, CommandPayload::home()))); });
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->errorCase(), ErrorCase::simulatorNotFound);
  EXPECT_EQ(notFound->text(), kUnknownUDID);
  // text() holds just the UDID, while the message seen through the base type is a full sentence.
  EXPECT_STREQ(static_cast<const UserFacingError&>(*notFound).what(),
               ("Simulator " + std::string(kUnknownUDID) + " not found").c_str());
  EXPECT_FALSE(runSync(queue->hasSession(kUnknownUDID)));
  EXPECT_TRUE(hidErrorOf([&] { runSync(queue->perform(command(kUnknownUDID, CommandPayload::home()))); }));
  EXPECT_EQ(*opened_, 2) << "the next command tries again";

  auto shutDown = hidErrorOf([&] { runSync(queue->perform(command(idle, CommandPayload::home()))); });
  ASSERT_TRUE(shutDown);
  EXPECT_EQ(shutDown->errorCase(), ErrorCase::hidUnavailable);
  EXPECT_THAT(shutDown->what(), ::testing::HasSubstr("not booted"));

  // Frameworks that cannot be used.
  auto unusable = FBSimulatorHIDCommandQueue::create(
      testContext().get_executor(), blocking_.get_executor(), clock_.source(), 16ms, 8ms, 30ms,
      frameworkSessionOpener([] { throw std::runtime_error("no tooling\nat all"); }, deviceSet_.string()));
  auto unavailable = hidErrorOf([&] { runSync(unusable->perform(command(idle, CommandPayload::home()))); });
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(*unavailable, FBSimulatorHIDCommandError::frameworksUnavailable("no tooling?at all"));
  EXPECT_STREQ(unavailable->what(), "no tooling?at all");
}

// After the device restarts, a kept session would fail every command for
// good; a failed send drops it, and the next command opens a new one. The
// fingers' last points survive, so a gesture continues where it was.
TEST_F(HIDCommandQueueTest, AFailedSendDropsTheSessionButNotTheFingers) {
  auto udid = bootPhone("Phone");
  auto queue = makeQueue();
  // Opens the session while the device is up and leaves finger 1 down at 0.1.
  EXPECT_TRUE(runSync(queue->perform(command(udid, touches({touch(1, Phase::began, 0.1, 0.1)})))));
  ASSERT_EQ(simctl({"shutdown", udid}).status, 0);

  auto failed = hidErrorOf([&] { runSync(queue->perform(command(udid, touches({touch(1, Phase::moved, 0.1, 0.2)})))); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->errorCase(), ErrorCase::hidSendFailed);
  EXPECT_FALSE(runSync(queue->hasSession(udid)));
  // The point kept is the target of the failed move, 0.2, not the 0.1 that last reached the
  // device.
  EXPECT_THAT(runSync(queue->lastPoints(udid)), ElementsAre(Pair(1, hid::Point{0.1, 0.2})));

  boot(udid);
  const auto before = applied(udid).size();
  // 0.2 → 0.45 of 240 points is 60 points: six steps from the kept point.
  EXPECT_TRUE(runSync(queue->perform(command(udid, touches({touch(1, Phase::moved, 0.1, 0.45)})))));
  auto entries = applied(udid);
  ASSERT_EQ(entries.size(), before + 1);
  const auto& steps = entries.back()["events"];
  ASSERT_EQ(steps.size(), 6u);
  // Steps are 10 points apart, from 48 + 10 = 58 to 0.45 × 240 = 108. Starting from 0.1 instead
  // would be 84 points and nine steps.
  EXPECT_DOUBLE_EQ(steps[0]["y"].get<double>(), 58.0);
  EXPECT_DOUBLE_EQ(steps[5]["y"].get<double>(), 108.0);
  // The first session and the one after the restart; the failed send did not open another by
  // itself.
  EXPECT_EQ(*opened_, 2);
}

TEST_F(HIDCommandQueueTest, MultiTouchLandsAsOneSequenceAndInvalidateForgetsIt) {
  auto udid = bootPhone("Phone");
  auto queue = makeQueue();
  EXPECT_TRUE(runSync(queue->perform(command(
      udid, touches({touch(1, Phase::began, 0.5, 0.5), touch(2, Phase::began, 1.3, -0.2)})))));
  // 25 points down for finger 1 (2.5 deltas: three steps); finger 2 ends.
  EXPECT_TRUE(runSync(queue->perform(command(
      udid, touches({touch(1, Phase::moved, 0.5, 0.5 + 25.0 / 240), touch(2, Phase::ended, 1.3, -0.2)})))));
  auto entries = applied(udid);
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_EQ(entries[0]["events"].size(), 2u);
  // Finger 2 began off the screen at 1.3, -0.2 and is clamped to the corner, as a tap would be.
  EXPECT_EQ(entries[0]["events"][1]["x"], 120.0);
  EXPECT_EQ(entries[0]["events"][1]["y"], 0.0);
  const auto& moved = entries[1]["events"];
  // Both fingers' changes land in one applied entry: three moves of finger 1, then the lift of
  // finger 2.
  ASSERT_EQ(moved.size(), 4u);
  // The distance is divided evenly, 25 / 3 ≈ 8.33 points a step, rather than as 10, 10 and 5; the
  // third step ends on the target, 145.
  EXPECT_NEAR(moved[0]["y"].get<double>(), 120 + 25.0 / 3, 1e-9);
  EXPECT_NEAR(moved[2]["y"].get<double>(), 145, 1e-9);
  EXPECT_EQ(moved[3]["phase"], "up");
  // Finger 2 has ended and is no longer tracked.
  EXPECT_THAT(runSync(queue->lastPoints(udid)), ElementsAre(Pair(1, hid::Point{0.5, 0.5 + 25.0 / 240})));

  // Unlike a failed send, this drops the finger points along with the session.
  runSync(queue->invalidate(udid));
  EXPECT_FALSE(runSync(queue->hasSession(udid)));
  EXPECT_THAT(runSync(queue->lastPoints(udid)), IsEmpty());
  // Finger 1 is new again: a move gives one step at its point.
  EXPECT_TRUE(runSync(queue->perform(command(udid, touches({touch(1, Phase::moved, 0.5, 1)})))));
  EXPECT_EQ(applied(udid).back()["events"].size(), 1u);
  EXPECT_EQ(*opened_, 2);
}

TEST_F(HIDCommandQueueTest, ADoubleTapStopsAtAFailedFirstTap) {
  auto udid = bootPhone("Phone");
  auto queue = makeQueue();
  // Opens the session first. On a device already shut down the opening itself would fail, as
  // hidUnavailable, and no tap would be tried.
  EXPECT_TRUE(runSync(queue->perform(command(udid, CommandPayload::home()))));
  ASSERT_EQ(simctl({"shutdown", udid}).status, 0);
  auto failed = hidErrorOf([&] { runSync(queue->perform(command(udid, CommandPayload::doubleTap({0.5, 0.5})))); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->errorCase(), ErrorCase::hidSendFailed);
  EXPECT_THAT(*sleeps_, IsEmpty()) << "no pause, no second tap";
  // The one entry is the home press; neither tap arrived.
  EXPECT_EQ(applied(udid).size(), 1u);
}

TEST_F(HIDCommandQueueTest, ACancelledDoubleTapPauseLeavesOutTheSecondTap) {
  auto udid = bootPhone("Phone");
  auto queue = makeQueue(cancelledSleep);
  // The sleeper's error reaches the caller as it is. The first tap was already applied and stays
  // so, which is the one entry counted below.
  EXPECT_THROW(runSync(queue->perform(command(udid, CommandPayload::doubleTap({0.5, 0.5})))), std::system_error);
  EXPECT_EQ(applied(udid).size(), 1u);
}

TEST_F(HIDCommandQueueTest, TheServersBuilderMakesAQueueOnlyWhenTheFrameworksLoad) {
  auto& context = testContext();
  auto none = makeHIDCommandQueueBuilder(context.get_executor(), blocking_.get_executor(),
                                         [] { throw std::runtime_error("no tooling"); });
  // A failing preflight gives a null queue here instead of an exception, so a caller has to check
  // the result.
  EXPECT_EQ(none(), nullptr);
  auto builder = makeHIDCommandQueueBuilder(context.get_executor(), blocking_.get_executor(), preflight());
  auto first = builder();
  auto second = builder();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second) << "each caller gets its own queue";
  // The builder returns a more general pointer type, so the cast confirms which queue is behind
  // it.
  EXPECT_NE(std::dynamic_pointer_cast<FBSimulatorHIDCommandQueue>(first), nullptr);
}

}  // namespace
}  // namespace tessaran::testing
