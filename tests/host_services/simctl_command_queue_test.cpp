#include "host_services/simctl_command_queue.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "host_core/simctl_test_support.h"
#include "host_services/support/device_ids.h"
#include "support/run_sync.h"

namespace tessaran::testing {
namespace {

using testing::U;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Relative positions are scaled by the size and shifted by the origin: {0.5, 0.25} becomes x = 100
// + 0.5 * 390 = 295 and y = 50 + 0.25 * 844 = 261.
const WindowBounds kBounds{.x = 100, .y = 50, .width = 390, .height = 844};

CommandEnvelope command(CommandPayload payload, std::string udid = U) {
  return CommandEnvelope{.udid = std::move(udid), .payload = std::move(payload)};
}

// Takes the place of a real pause: it notes the duration and advances the clock without waiting.
// The parameters are taken by value so that they live in the coroutine's frame, which may run
// after the call that made it has returned.
asio::awaitable<void> recordSleep(std::shared_ptr<std::vector<std::chrono::nanoseconds>> sleeps, ManualClock clock,
                                  std::chrono::nanoseconds duration) {
  sleeps->push_back(duration);
  clock.advance(duration);
  co_return;
}

class SimctlCommandQueueTest : public SimctlStandIn {
 protected:
  // The 16 ms is the least interval between drags and the 30 ms the window in which a repeated
  // text or key is dropped; the clock steps in the tests below are chosen around these two. The
  // sleep function holds its own share of the recorded durations, so the queue may outlive the
  // fixture's pointer.
  std::shared_ptr<SimctlCommandQueue> makeQueue(ProcessRunFunction run, asio::any_io_executor executor,
                                                std::size_t maxInFlight = SimctlCommandQueue::kDefaultMaxCommandsInFlight) {
    return SimctlCommandQueue::create(
        std::move(executor),
        // The real stand-in runs here: a loaded CI machine with sanitizers can
        // take seconds to start it, and no test in this suite waits for a time-out.
        SimctlCommandExecutor{.timeout = 30s,
                              .developerDir = developerDir().string(),
                              .blockingExecutor = blocking_.get_executor(),
                              .runProcess = std::move(run)},
        SimctlCommandBuilder{}, clock_.source(), 16ms, 30ms,
        [sleeps = sleeps_, clock = clock_](std::chrono::nanoseconds duration) {
          return recordSleep(sleeps, clock, duration);
        },
        maxInFlight);
  }
  std::shared_ptr<SimctlCommandQueue> makeQueue(ProcessRunFunction run) {
    return makeQueue(std::move(run), testContext().get_executor());
  }

  ManualClock clock_;
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> sleeps_ = std::make_shared<std::vector<std::chrono::nanoseconds>>();
};

TEST_F(SimctlCommandQueueTest, CarriesCommandsIntoTheSimulator) {
  auto udid = create("Phone");
  boot(udid);
  auto queue = makeQueue(standInRun());
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::tap({0.5, 0.25}), udid), kBounds)));
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::doubleTap({0, 0}), udid), kBounds)));
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::text({"hello"}), udid), std::nullopt)));
  std::vector<std::vector<std::string>> lines;
  for (const auto& entry : journalOf("io")) lines.push_back(argumentsOf(entry));
  EXPECT_THAT(lines, ElementsAre(ElementsAre("io", udid, "tap", "295", "261"), ElementsAre("io", udid, "tap", "100", "50"),
                                 ElementsAre("io", udid, "tap", "100", "50"), ElementsAre("io", udid, "key", "hello")));
  // One pause for the four command lines: it falls between the two taps of the double tap, and the
  // single tap and the text add none.
  EXPECT_THAT(*sleeps_, ElementsAre(50ms));
  // simctl's own refusal is the command's failure.
  EXPECT_THROW(runSync(queue->perform(command(CommandPayload::rotate({}), "ABCDEF01-2345-4678-89AB-CDEF01234567"),
                                      std::nullopt)),
               SimctlCommandError);
}

TEST_F(SimctlCommandQueueTest, EveryPlanTheBuilderMakesRunsOnTheStandIn) {
  auto udid = create("Phone");
  boot(udid);
  auto queue = makeQueue(standInRun());
  const std::vector<CommandPayload> commands{
      CommandPayload::drag({0.1, 0.1, 0.9, 0.9, 100}),
      CommandPayload::swipe({0.9, 0.5, 0.1, 0.5, 100}),
      CommandPayload::key({4, 0}),
      CommandPayload::lock(),
      CommandPayload::shake(),
      CommandPayload::rotate({SimulatorOrientation::landscapeLeft}),
      CommandPayload::screenshot(),
      CommandPayload::openURL({"https://example.com"}),
      CommandPayload::setLocation({SetLocationPayload::Mode::set, 52.52, 13.405}),
      CommandPayload::setStatusBar({.time = "9:41", .battery = 80, .cellularBars = 3, .wifiBars = 2}),
      CommandPayload::setPrivacy({PrivacyPayload::Action::grant, "photos", "com.example.app"}),
      CommandPayload::setAppearance({AppearancePayload::Style::dark, "extra-large"}),
      CommandPayload::appLifecycle({AppLifecyclePayload::Action::list, std::nullopt, std::nullopt}),
  };
  // The expected command lines come from a builder called directly, with the same envelope and
  // bounds as the queue gets, so the test compares the queue with the plan and needs no command
  // line written out here.
  std::vector<std::vector<std::string>> planned;
  for (const auto& payload : commands) {
    auto envelope = command(payload, udid);
    auto plan = SimctlCommandBuilder{}.plan(envelope, kBounds);
    ASSERT_TRUE(plan) << rawValue(payload.commandType());
    // Copied, not referenced, because the first argument is erased from it.
    for (auto invocation : plan->invocations) {
      invocation.arguments.erase(invocation.arguments.begin());  // "simctl" is xcrun's tool, not an argument
      planned.push_back(invocation.arguments);
    }
    EXPECT_TRUE(runSync(queue->perform(envelope, kBounds))) << rawValue(payload.commandType());
    // Far beyond both the 16 ms and the 30 ms window, so no command can be dropped because of the
    // one before it, whatever the order of the list.
    clock_.advance(1s);
  }
  std::vector<std::vector<std::string>> journaled;
  for (const auto& entry : journal()) {
    auto arguments = argumentsOf(entry);
    // The calls that set up the simulator are in the same journal and belong to no plan.
    if (arguments.front() != "create" && arguments.front() != "boot") journaled.push_back(arguments);
  }
  EXPECT_EQ(journaled, planned);
}

// simctl reads any argument that starts with "-" as one of its options: a
// client's value never gets to be one.
TEST_F(SimctlCommandQueueTest, ValuesThatReadAsOptionsRunNothing) {
  FakeRun run;
  auto queue = makeQueue(run.function());
  using Privacy = PrivacyPayload::Action;
  using Lifecycle = AppLifecyclePayload::Action;
  struct Case {
    const char* name;
    CommandPayload payload;
  };
  const Case cases[] = {
      {"push bundle id", CommandPayload::pushNotification({"-com.example", "{}"})},
      {"url", CommandPayload::openURL({"--help"})},
      {"privacy service", CommandPayload::setPrivacy({Privacy::grant, "-all", std::nullopt})},
      {"privacy bundle id", CommandPayload::setPrivacy({Privacy::revoke, "photos", "-com.example"})},
      {"launch bundle id", CommandPayload::appLifecycle({Lifecycle::launch, "--console", std::nullopt})},
      {"app path", CommandPayload::appLifecycle({Lifecycle::install, std::nullopt, "-/tmp/App.app"})},
      {"content size", CommandPayload::setAppearance({std::nullopt, "-large"})},
      {"status bar time", CommandPayload::setStatusBar({.time = "-9:41"})},
      {"data network", CommandPayload::setStatusBar({.dataNetwork = "--wifi"})},
  };
  for (const auto& c : cases) {
    // Caught by hand because both the error's case and its text are checked. The text is the same
    // for all rows, so it does not repeat the client's value.
    try {
      runSync(queue->perform(command(c.payload), kBounds));
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const SimctlCommandError& error) {
      EXPECT_EQ(error.errorCase(), SimctlCommandError::Case::invalidInvocation) << c.name;
      EXPECT_STREQ(error.what(), "invalid simctl invocation") << c.name;
    }
  }
  EXPECT_TRUE(run.runners().empty());

  // A typed text is one literal argument after "key": "--help" is typed.
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::text({"--help"})), std::nullopt)));
  ASSERT_EQ(run.runners().size(), 1u);
  EXPECT_THAT(run.runners()[0].arguments, ::testing::Contains("--help"));
  EXPECT_EQ(run.runners()[0].arguments.back(), "--help");
}

TEST_F(SimctlCommandQueueTest, DragsCloserThanTheIntervalAreDropped) {
  FakeRun run;
  auto queue = makeQueue(run.function());
  auto drag = command(CommandPayload::drag({0, 0, 1, 1, 100}));
  EXPECT_TRUE(runSync(queue->perform(drag, kBounds)));
  clock_.advance(10ms);
  EXPECT_FALSE(runSync(queue->perform(drag, kBounds)));
  // The dropped drag at 10 ms must not restart the interval: counted from it only 10 ms would have
  // passed, and this drag would be dropped too.
  clock_.advance(10ms);  // 20 ms after the first one let through
  EXPECT_TRUE(runSync(queue->perform(drag, kBounds)));
  EXPECT_EQ(run.runners().size(), 2u);
}

TEST_F(SimctlCommandQueueTest, RepeatedTextOrKeyIsDroppedWithinTheWindow) {
  FakeRun run;
  auto queue = makeQueue(run.function());
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::text({"a"})), std::nullopt)));
  clock_.advance(20ms);
  EXPECT_FALSE(runSync(queue->perform(command(CommandPayload::text({"a"})), std::nullopt)));
  // Only the latest event is remembered. "b" differs from "a" and takes its place, so the "a" that
  // follows at the same instant is no longer a repeat.
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::text({"b"})), std::nullopt)));
  EXPECT_EQ(runSync(queue->lastKeyEvent())->key, "b");
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::text({"a"})), std::nullopt)));
  // Keys share the remembered event, under "keyCode-modifiers".
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::key({4, 0})), std::nullopt)));
  EXPECT_EQ(runSync(queue->lastKeyEvent()), (SimctlCommandQueue::KeyEvent{"4-0", clock_.now()}));
  clock_.advance(29ms);
  EXPECT_FALSE(runSync(queue->perform(command(CommandPayload::key({4, 0})), std::nullopt)));
  // Now exactly 30 ms after the key that ran, which is enough. The repeat dropped at 29 ms did not
  // renew the window, or this one would be dropped as well.
  clock_.advance(1ms);
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::key({4, 0})), std::nullopt)));
  // The five are "a", "b", "a" and the key twice; the two dropped repeats ran nothing.
  EXPECT_EQ(run.runners().size(), 5u);
}

TEST_F(SimctlCommandQueueTest, SwipesAndOtherCommandsAreNeverDropped) {
  FakeRun run;
  auto queue = makeQueue(run.function());
  auto swipe = command(CommandPayload::swipe({0, 0, 1, 1, 100}));
  EXPECT_TRUE(runSync(queue->perform(swipe, kBounds)));
  EXPECT_TRUE(runSync(queue->perform(swipe, kBounds)));
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::home()), std::nullopt)));
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::home()), std::nullopt)));
  EXPECT_EQ(run.runners().size(), 4u);
  // Swipes leave the drag interval alone, so a drag straight after one is not held back by it.
  EXPECT_FALSE(runSync(queue->lastDragInstant()));
}

TEST_F(SimctlCommandQueueTest, TouchesThatBeginOrEndRestartTheDragInterval) {
  FakeRun run;
  auto queue = makeQueue(run.function());
  auto touches = [](TouchEvent::Phase phase) {
    return command(CommandPayload::multiTouch({.events = {TouchEvent{.id = 1, .phase = phase}}, .frameSeq = 1}));
  };
  // Kept, but without a simctl form: false, and nothing runs.
  EXPECT_FALSE(runSync(queue->shouldCoalesce(touches(TouchEvent::Phase::began))));
  EXPECT_EQ(runSync(queue->lastDragInstant()), clock_.now());
  clock_.advance(5ms);
  EXPECT_TRUE(runSync(queue->shouldCoalesce(touches(TouchEvent::Phase::moved))));
  EXPECT_FALSE(runSync(queue->shouldCoalesce(touches(TouchEvent::Phase::ended))));
  EXPECT_EQ(runSync(queue->lastDragInstant()), clock_.now());
  // The touch that ended at this same instant restarted the interval, so the drag is dropped even
  // though no drag has run before.
  EXPECT_FALSE(runSync(queue->perform(command(CommandPayload::drag({0, 0, 1, 1, 1})), kBounds)));
  clock_.advance(16ms);
  EXPECT_FALSE(runSync(queue->perform(touches(TouchEvent::Phase::stationary), kBounds)));  // kept, no plan
  // A frame without events follows the drag rule too.
  EXPECT_TRUE(runSync(queue->shouldCoalesce(command(CommandPayload::multiTouch({})))));
  EXPECT_TRUE(run.runners().empty());
}

TEST_F(SimctlCommandQueueTest, CommandsWithoutAPlanRunNothing) {
  FakeRun run;
  auto queue = makeQueue(run.function());
  // A tap needs the window's bounds to become a point on the screen; without them there is no
  // plan.
  EXPECT_FALSE(runSync(queue->perform(command(CommandPayload::tap({0.5, 0.5})), std::nullopt)));
  EXPECT_FALSE(runSync(queue->perform(command(CommandPayload::pasteClipboard()), kBounds)));
  // simctl takes "all" as every simulator, so the erase gets no plan for that udid even with its
  // confirmation and bounds given.
  EXPECT_FALSE(runSync(queue->perform(command(CommandPayload::eraseSimulator({"yes"}), "all"), kBounds)));
  EXPECT_TRUE(run.runners().empty());
}

TEST_F(SimctlCommandQueueTest, DoubleTapPausesBetweenTapsAndStopsAtAFailure) {
  FakeRun run;
  auto queue = makeQueue(run.function());
  EXPECT_TRUE(runSync(queue->perform(command(CommandPayload::doubleTap({0.5, 0.25})), kBounds)));
  auto runners = run.runners();
  ASSERT_EQ(runners.size(), 2u);
  EXPECT_EQ(runners[0].arguments, runners[1].arguments);
  // Checked before the second queue is made, because both queues record into the same list.
  EXPECT_THAT(*sleeps_, ElementsAre(50ms));

  // The first tap reports status 1, so perform throws and the second tap is never started: one run
  // instead of two.
  FakeRun failing({HostProcessResult{.stderr = "no", .status = 1}});
  auto failingQueue = makeQueue(failing.function());
  EXPECT_THROW(runSync(failingQueue->perform(command(CommandPayload::doubleTap({0.5, 0.25})), kBounds)),
               SimctlCommandError);
  EXPECT_EQ(failing.runners().size(), 1u);
}

// A queue on an io_context of its own thread, whose first command line blocks until released.
class HeldQueue {
 public:
  // The work guard keeps run() from returning while the context has nothing to do. The thread
  // starts last, once the members it may use exist.
  HeldQueue() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  // The order matters: a command line still blocked is let go first, then the guard is dropped so
  // that run() can return, and only then is the thread joined. Joining earlier would wait forever.
  ~HeldQueue() {
    release();
    work_.reset();
    thread_.join();
  }

  // The function keeps a pointer to this object, which must therefore outlive every command line
  // run through it. Only one whose arguments contain "home" blocks; others succeed at once.
  ProcessRunFunction run() {
    return [this](const HostProcessRunner& runner) {
      if (std::find(runner.arguments.begin(), runner.arguments.end(), "home") != runner.arguments.end()) {
        // A promise can be set only once, so each HeldQueue can take a single home command; a
        // second would throw here.
        entered_.set_value();
        released_.wait();
      }
      return HostProcessResult{.status = 0};
    };
  }

  std::future<bool> perform(const std::shared_ptr<SimctlCommandQueue>& queue, CommandEnvelope envelope) {
    // The command runs on the context's own thread, so the test thread can block on the future
    // without stopping it.
    return asio::co_spawn(context_, queue->perform(std::move(envelope), kBounds), asio::use_future);
  }

  // May be called once per object, since a promise hands out its future only once.
  void waitUntilHeld() { entered_.get_future().wait(); }
  void release() {
    // The destructor calls this again after a test has done so, and setting the promise twice
    // would throw.
    if (!releaseSent_) {
      releaseSent_ = true;
      release_.set_value();
    }
  }

  // Declared before the guard and the thread, so it is built before them and destroyed after them.
  asio::io_context context_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> entered_;
  std::promise<void> release_;
  // Initialised from release_, so it has to be declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
  bool releaseSent_ = false;
  std::thread thread_;
};

TEST_F(SimctlCommandQueueTest, LaterCommandsFinishWhileAnEarlierOneWaits) {
  HeldQueue held;
  auto queue = makeQueue(held.run(), held.context_.get_executor());
  auto slow = held.perform(queue, command(CommandPayload::home()));
  held.waitUntilHeld();
  auto fast = held.perform(queue, command(CommandPayload::shake()));
  EXPECT_TRUE(fast.get());
  // The zero wait only asks whether the home command has finished; a time-out shows that the shake
  // overtook it.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  held.release();
  EXPECT_TRUE(slow.get());
}

TEST_F(SimctlCommandQueueTest, CommandsBeyondTheBoundAreNotAccepted) {
  HeldQueue held;
  // With a bound of 1, the held home command takes the only place until it is released.
  auto queue = makeQueue(held.run(), held.context_.get_executor(), 1);
  auto slow = held.perform(queue, command(CommandPayload::home()));
  held.waitUntilHeld();
  EXPECT_FALSE(held.perform(queue, command(CommandPayload::shake())).get());
  // Turned away before coalescing: the refused text is not remembered.
  EXPECT_FALSE(held.perform(queue, command(CommandPayload::text({"a"}))).get());
  held.release();
  EXPECT_TRUE(slow.get());
  // The clock has not moved since the refused "a", so had that one been remembered, this would be
  // dropped as a repeat. Waiting for the held command first makes room for it.
  EXPECT_TRUE(held.perform(queue, command(CommandPayload::text({"a"}))).get());
}

}  // namespace
}  // namespace tessaran::testing
