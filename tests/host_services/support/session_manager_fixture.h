// session_manager_fixture.h: a HostWebRTCSessionManager on fake captures and
// FakeRtcPeer stream sessions, with its clock and sleeps on a ManualClock.
//
// The io_context runs on two threads of the fixture; run() awaits one manager
// operation from the test thread. Captures are scripted per backend (fail to
// start, hold a start until released) and deliver frames when told to.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_services/host_webrtc_session_manager.h"
#include "host_services/support/fake_captures.h"
#include "host_services/support/manual_sleeper.h"
#include "host_services/support/webrtc_log.h"
#include "logging/log_system.h"
#include "logging/memory_sink.h"
#include "platform/defaults/user_defaults.h"
#include "telemetry/streaming_pipeline_flag.h"
#include "webrtc/fake_rtc_peer.h"

namespace tessaran::testing::streaming {

using namespace std::chrono_literals;
using Manager = HostWebRTCSessionManager;

class FakeActivity final : public StreamingActivityProvider {
 public:
  struct Token final : StreamingActivityToken {
    explicit Token(std::shared_ptr<std::atomic<int>> live) : live(std::move(live)) { ++*this->live; }
    ~Token() override { --*live; }
    std::shared_ptr<std::atomic<int>> live;
  };
  std::unique_ptr<StreamingActivityToken> begin(const std::string& reason) override {
    lastReason = reason;
    ++begun;
    return std::make_unique<Token>(live);
  }
  std::atomic<int> begun = 0;
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::string lastReason;
};

class FakeInventory final : public SimulatorInventory {
 public:
  asio::awaitable<std::vector<SimulatorInfo>> fetchSimulators() override {
    ++simulatorQueries;
    if (simulatorsFail) throw std::runtime_error("simctl failed");
    co_return simulators;
  }
  asio::awaitable<std::vector<WindowInfo>> fetchWindows() override {
    ++windowQueries;
    co_return windows;
  }
  std::vector<SimulatorInfo> simulators;
  std::vector<WindowInfo> windows;
  bool simulatorsFail = false;
  std::atomic<int> simulatorQueries = 0;
  std::atomic<int> windowQueries = 0;
};

class FakeHIDQueue final : public HostCommandQueue {
 public:
  asio::awaitable<bool> perform(CommandEnvelope, std::optional<WindowBounds>) override { co_return true; }
  asio::awaitable<void> invalidate(std::string udid) override {
    std::lock_guard lock(mutex);
    invalidated.push_back(std::move(udid));
    co_return;
  }
  std::mutex mutex;
  std::vector<std::string> invalidated;
};

// What the manager sent to the viewer over one signaling socket.
class SentMessages {
 public:
  SignalingSend send() {
    return [state = state_](SignalingMessage message) -> asio::awaitable<void> {
      std::lock_guard lock(state->mutex);
      state->messages.push_back(std::move(message));
      co_return;
    };
  }
  std::vector<SignalingMessage> messages() const {
    std::lock_guard lock(state_->mutex);
    return state_->messages;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<SignalingMessage> messages;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SessionManagerTest : public ::testing::Test {
 private:
  // Declared first so that it goes last: timers of the members below belong to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::array<std::thread, 2> threads_;

 protected:
  SessionManagerTest() : work_(asio::make_work_guard(io_)) {
    // The log is written asynchronously: what the previous test logged last
    // (its teardown closing sessions) is delivered before the clear, not after.
    LogSystem::flush();
    managerLog().clear();
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }

  ~SessionManagerTest() override {
    if (manager) {
      for (const auto& id : liveSessionIDs()) run(manager->closeSession(id));
    }
    // Closing cancelled the watchdogs; their sleeps end on the threads.
    eventually([&] { return sleeper.sleeping() == 0; }, 5s);
    manager.reset();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Builds the manager with TESSARAN_CAPTURE_BACKEND = backend (absent: unset).
  void build(std::optional<std::string> backend = std::nullopt, std::map<std::string, std::string> environment = {}) {
    if (backend) environment["TESSARAN_CAPTURE_BACKEND"] = *backend;
    auto mainStrand = asio::make_strand(io_.get_executor());
    manager = Manager::create(
        io_.get_executor(),
        {.inventory = inventory,
         .simctlQueue = simctlQueue,
         .hidQueue = hidQueue,
         .controlLocks = controlLocks,
         .logStreamer = logStreamer},
        {.mainStrand = mainStrand,
         .captures = captures,
         .makePeerFactory =
             [this](std::shared_ptr<IVideoEncoderFactory>) -> std::shared_ptr<RtcPeerFactory> {
           auto factory = std::make_shared<FakeRtcPeerFactory>();
           factory->refusePeers = refusePeers;
           std::lock_guard lock(peersMutex_);
           peerFactories_.push_back(factory);
           return factory;
         },
         .activity = activity,
         .blocking = io_.get_executor(),
         .clock = clock.source(),
         .sleep = sleeper.function(),
         .environment = [environment](std::string_view name) -> std::optional<std::string> {
           auto found = environment.find(std::string(name));
           if (found == environment.end()) return std::nullopt;
           return found->second;
         },
         .telemetryEngine = [] { return std::shared_ptr<TelemetryEngine>(); },
         .streamingPipelineFlag = [flag = std::make_shared<StreamingPipelineFlag>(
                                       std::make_shared<InMemoryUserDefaults>(), streamingPipelineOn)] { return flag; },
         .maxWaitingControlMessages = maxWaitingControlMessages,
         .captureStarts = captureStarts});
    mainStrand_.emplace(mainStrand);
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(asio::awaitable<T> awaitable) {
    return asio::co_spawn(io_, std::move(awaitable), asio::use_future).get();
  }

  void create(const std::string& id, const std::string& udid, StreamConfiguration configuration = {},
              std::optional<std::uint32_t> windowID = std::nullopt,
              std::optional<SimulatorScreenInfo> screen = std::nullopt) {
    createdIDs.push_back(id);
    run(manager->createSession(id, udid, "client-" + id, windowID, screen, std::move(configuration)));
  }

  std::optional<Manager::SessionState> session(const std::string& id) { return run(manager->session(id)); }
  std::optional<Manager::CaptureState> capture(const std::string& udid) { return run(manager->capture(udid)); }

  std::vector<std::string> liveSessionIDs() {
    std::vector<std::string> ids;
    for (const auto& id : createdIDs) {
      if (session(id)) ids.push_back(id);
    }
    return ids;
  }

  // The stream session's video source of the n-th session made (frames pushed to it).
  std::shared_ptr<FakeRtcVideoSource> source(std::size_t index) {
    std::lock_guard lock(peersMutex_);
    return peerFactories_.at(index)->source;
  }
  // How often the n-th session's track was re-enabled for a key frame.
  std::size_t keyframeRequests(std::size_t index) {
    std::shared_ptr<FakeRtcPeerFactory> factory;
    {
      std::lock_guard lock(peersMutex_);
      factory = peerFactories_.at(index);
    }
    return onMain([factory] {
      std::size_t count = 0;
      for (const auto& track : factory->tracks)
        for (bool enabled : track->enabledChanges) count += enabled ? 0 : 1;
      return count;
    });
  }
  // The peer layer of the n-th session made.
  std::shared_ptr<FakeRtcPeerFactory> peerFactory(std::size_t index) {
    std::lock_guard lock(peersMutex_);
    return peerFactories_.at(index);
  }
  // The n-th session's peer; touch it on the main strand only.
  std::shared_ptr<FakeRtcPeer> peer(std::size_t index) {
    std::lock_guard lock(peersMutex_);
    return peerFactories_.at(index)->lastPeer();
  }
  std::size_t streamSessionsMade() {
    std::lock_guard lock(peersMutex_);
    return peerFactories_.size();
  }
  // Runs `body` on the main strand and waits for it.
  template <class Body>
  std::invoke_result_t<Body&> onMain(Body body) {
    return run(runOnStrand(*mainStrand_, std::move(body)));
  }
  // Timestamps of the frames the n-th session's source received so far.
  std::vector<std::int64_t> pushedTimestamps(std::size_t index) {
    std::vector<std::int64_t> timestamps;
    for (const auto& frame : source(index)->pushedFrames()) timestamps.push_back(frame.timeStampNs);
    return timestamps;
  }
  // Keeps the main strand busy (a slow encoder) until releaseMainStrand().
  void holdMainStrand() {
    auto held = mainStrandRelease_.get_future().share();
    auto holding = std::make_shared<std::atomic<bool>>(false);
    mainStrandHold_ = std::async(std::launch::async, [this, held, holding] {
      onMain([held, holding] {
        *holding = true;
        held.wait();
      });
    });
    ASSERT_TRUE(eventually([&] { return holding->load(); }));
  }
  void releaseMainStrand() {
    mainStrandRelease_.set_value();
    mainStrandHold_.get();
    mainStrandRelease_ = {};  // the strand may be held again
  }

  // Once the (one) watchdog sleeps, moves the manual clock, waking it when due.
  void advance(std::chrono::nanoseconds by) {
    ASSERT_TRUE(eventually([&] { return sleeper.sleepingAhead() > 0; }));
    sleeper.advance(by);
  }
  // Moves the clock past the watchdog's next check and waits until it has
  // checked and gone back to sleep.
  void watchdogCheck(std::chrono::nanoseconds by = 2s) {
    ASSERT_TRUE(eventually([&] { return sleeper.sleepingAhead() > 0; }));
    const auto before = sleeper.sleepsStarted();
    sleeper.advance(by);
    ASSERT_TRUE(eventually([&] { return sleeper.sleepsStarted() > before; }));
  }

  ManualClock clock;
  ManualSleeper sleeper{clock};
  std::shared_ptr<FakeCaptureFactory> captures = std::make_shared<FakeCaptureFactory>();
  std::shared_ptr<FakeActivity> activity = std::make_shared<FakeActivity>();
  std::shared_ptr<FakeInventory> inventory = std::make_shared<FakeInventory>();
  std::shared_ptr<FakeHIDQueue> hid = std::make_shared<FakeHIDQueue>();
  // The collaborators build() hands the manager (set before it).
  std::shared_ptr<HostCommandQueue> hidQueue = hid;
  std::shared_ptr<HostCommandQueue> simctlQueue;
  std::shared_ptr<HostControlLockManager> controlLocks;
  std::shared_ptr<SimulatorLogStreamer> logStreamer;
  std::size_t maxWaitingControlMessages = 256;
  // Told of the capture starts of creations (set before build()).
  std::function<void(const std::string&, const std::optional<std::string>&)> captureStarts;
  std::atomic<bool> refusePeers = false;
  // On: sessions run the signaling-v2 loop (no timers); off: the host's adaptive loop.
  bool streamingPipelineOn = true;
  std::shared_ptr<Manager> manager;
  std::vector<std::string> createdIDs;

 private:
  std::optional<Strand> mainStrand_;
  std::promise<void> mainStrandRelease_;
  std::future<void> mainStrandHold_;
  std::mutex peersMutex_;
  std::vector<std::shared_ptr<FakeRtcPeerFactory>> peerFactories_;
};

}  // namespace tessaran::testing::streaming
