// The capture engine with fake window sessions: its errors, the frame rate,
// a stalled consumer, and streams that outlive their session.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <atomic>

#include "host_core/capture_test_support.h"
#include "host_core/host_capture_engine.h"

namespace tessaran::testing {
namespace {

using Engine = HostCaptureEngine;

// Drives the capture engine with sessions that take no pictures: a test calls deliver() to push a
// frame through the handler the engine gave, then reads it from the engine's stream with next().
// makeEngine() passes the engine a factory that adds each fake to sessions_ in order of creation,
// so a test can tell an old session from its successor by index. Counters and recorded rates show
// what the engine asked of a session. Dropping or cancelling a stream gives the test nothing to
// await, so it polls for the resulting stop with eventually().
class FakeWindowSession final : public HostCaptureSession {
 public:
  asio::awaitable<void> start() override {
    ++starts;
    if (failStart) throw HostWindowCaptureError(HostWindowCaptureErrorCase::windowNotFound);
    co_return;
  }
  asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  asio::awaitable<void> setFps(int fps) {
    std::lock_guard lock(mutex);
    // Recorded before the failure, so that rates also shows a request the session refuses. The
    // lock is held across no suspension point, as a std::mutex in a coroutine requires.
    rates.push_back(fps);
    if (failSetFps) throw std::runtime_error("not running");
    co_return;
  }
  // Calls the engine's handler on the caller's thread, here the test's and not the runtime's. A
  // null frame is replaced by a small 4 x 4 one.
  void deliver(std::int64_t timestamp, PixelBufferRef frame = nullptr) {
    if (!frame) frame = PixelBuffer::create({4, 4}, PixelFormat::bgra);
    onFrame(std::move(frame), timestamp);
  }

  HostFrameHandler onFrame;
  HostWindowCaptureSession::Configuration configuration;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  bool failStart = false;
  bool failSetFps = false;
  std::mutex mutex;
  std::vector<int> rates;
};

class HostCaptureEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Engine> makeEngine() {
    Engine::MakeSession make = [this](std::uint32_t, HostWindowCaptureSession::Configuration configuration,
                                      std::shared_ptr<TelemetryEngine>, HostFrameHandler onFrame) {
      auto session = std::make_shared<FakeWindowSession>();
      session->onFrame = std::move(onFrame);
      session->configuration = configuration;
      // Read each time a session is made and not reset, so a test has to clear it before a start
      // that should succeed.
      session->failStart = failNextStart_;
      // This reference keeps a fake alive after the engine lets it go, so a test can still read
      // its counts or deliver a late frame.
      sessions_.push_back(session);
      return Engine::Session{session, [session](int fps) { return session->setFps(fps); }};
    };
    return Engine::make(runtime_.executors(), nullptr, std::move(make));
  }

  std::shared_ptr<Engine::FrameStream> start(const std::shared_ptr<Engine>& engine, int fps = 30) {
    return runtime_.await(engine->start(Engine::WindowMode{7}, {.fps = fps, .maxDimension = 1280, .queueDepth = 3}));
  }

  // Gives the error case, or nullopt when nothing was thrown. An exception of another type passes
  // through and fails the test.
  template <class Operation>
  static std::optional<HostCaptureEngineErrorCase> engineFailure(Operation operation) {
    try {
      operation();
    } catch (const HostCaptureEngineError& error) {
      return error.errorCase;
    }
    return std::nullopt;
  }

  template <class Condition>
  static bool eventually(Condition condition) {
    // At most 2000 pauses of 5 ms, at least 10 s in all, then one last check decides the result.
    for (int attempt = 0; attempt < 2000 && !condition(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
  }

  CaptureRuntime runtime_;
  std::vector<std::shared_ptr<FakeWindowSession>> sessions_;
  bool failNextStart_ = false;
};

TEST_F(HostCaptureEngineTest, SetFpsClampsRecordsAndAppliesTheRate) {
  auto engine = makeEngine();
  // Without a session the rate is just recorded, held to 5…120: 0 and -7 become 5, 240 becomes
  // 120.
  for (auto [asked, recorded] : {std::pair{0, 5}, {240, 120}, {30, 30}, {-7, 5}}) {
    runtime_.await(engine->setFps(asked));
    EXPECT_EQ(runtime_.await(engine->currentFps()), recorded) << asked;
  }
  auto stream = start(engine, 200);
  EXPECT_EQ(runtime_.await(engine->currentFps()), 200);  // recorded unclamped at start
  EXPECT_EQ(sessions_[0]->configuration.fps, 200);
  EXPECT_EQ(sessions_[0]->configuration.maxDimension, 1280);
  EXPECT_EQ(sessions_[0]->configuration.queueDepth, 3);
  runtime_.await(engine->setFps(240));
  sessions_[0]->failSetFps = true;
  runtime_.await(engine->setFps(1));
  EXPECT_EQ(runtime_.await(engine->currentFps()), 5);
  // The start rate of 200 came with the configuration and is not among these. The 5 is there, and
  // recorded by the engine, although the session threw; setFps() did not pass that error on.
  EXPECT_EQ(sessions_[0]->rates, (std::vector<int>{120, 5}));
}

TEST_F(HostCaptureEngineTest, ASecondStartFailsAndTheFirstStreamGoesOn) {
  auto engine = makeEngine();
  auto stream = start(engine);
  EXPECT_EQ(engineFailure([&] { start(engine); }), HostCaptureEngineErrorCase::alreadyRunning);
  sessions_[0]->deliver(11);
  auto frame = runtime_.await(stream->next());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->captureTimestampNs, 11);
  EXPECT_EQ(sessions_.size(), 1u);

  auto other = makeEngine();
  EXPECT_EQ(engineFailure([&] { runtime_.await(other->start(Engine::IOSurfaceMode{}, {})); }),
            HostCaptureEngineErrorCase::notRunning);
  EXPECT_FALSE(runtime_.await(other->isRunning()));
}

TEST_F(HostCaptureEngineTest, AFailedStartKeepsTheSessionRecordedUntilStop) {
  failNextStart_ = true;
  auto engine = makeEngine();
  try {
    start(engine);
    FAIL() << "the start succeeded";
  } catch (const HostWindowCaptureError& error) {
    EXPECT_EQ(error.errorCase, HostWindowCaptureErrorCase::windowNotFound);
  }
  // A session that failed to start still occupies the engine, so stop() is needed before the next
  // start.
  EXPECT_TRUE(runtime_.await(engine->isRunning()));
  EXPECT_EQ(engineFailure([&] { start(engine); }), HostCaptureEngineErrorCase::alreadyRunning);
  runtime_.await(engine->stop());
  failNextStart_ = false;
  EXPECT_TRUE(start(engine));
}

TEST_F(HostCaptureEngineTest, AStalledConsumerHoldsOnlyTheNewestFrame) {
  auto engine = makeEngine();
  auto stream = start(engine);
  // Weak references show which frames are still held without holding them. The loop moves its own
  // strong reference into deliver(), so a frame that survives is held on the engine's side.
  std::vector<std::weak_ptr<const PixelBuffer>> delivered;
  for (int i = 1; i <= 600; ++i) {  // 10 s at 60 fps
    auto frame = PixelBuffer::create({64, 64}, PixelFormat::bgra);
    delivered.push_back(frame);
    sessions_[0]->deliver(i, std::move(frame));
  }
  std::size_t held = 0;
  for (const auto& frame : delivered) held += frame.expired() ? 0 : 1;
  EXPECT_EQ(held, 1u);
  auto frame = runtime_.await(stream->next());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->captureTimestampNs, 600);
}

TEST_F(HostCaptureEngineTest, StopEndsTheIterationAndDroppingTheStreamStopsTheSession) {
  auto engine = makeEngine();
  auto stream = start(engine);
  // next() may be waiting already or may run after the stop; both must end in nullopt.
  auto waiting = runtime_.spawn(stream->next());
  runtime_.await(engine->stop());
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_EQ(runtime_.await(stream->next()), std::nullopt);
  runtime_.await(engine->stop());
  EXPECT_EQ(sessions_[0]->stops.load(), 1);

  stream = start(engine);
  stream.reset();
  EXPECT_TRUE(eventually([&] { return sessions_[1]->stops.load() == 1; }));
  EXPECT_FALSE(runtime_.await(engine->isRunning()));
}

TEST_F(HostCaptureEngineTest, CancellingNextEndsTheStreamAndStopsTheSession) {
  auto engine = makeEngine();
  auto stream = start(engine);
  asio::cancellation_signal cancel;
  std::promise<std::optional<Engine::CapturedFrame>> outcome;
  asio::co_spawn(runtime_.executor(), stream->next(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, std::optional<Engine::CapturedFrame> frame) {
                   outcome.set_value(std::move(frame));
                 }));
  // Emitted on the runtime's thread, where the operation's handler lives.
  runtime_.await([&]() -> asio::awaitable<void> {
    cancel.emit(asio::cancellation_type::terminal);
    co_return;
  }());
  EXPECT_EQ(outcome.get_future().get(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return sessions_[0]->stops.load() == 1; }));
}

TEST_F(HostCaptureEngineTest, AnOldStreamNeitherStopsTheNewSessionNorReceivesItsFrames) {
  auto engine = makeEngine();
  auto first = start(engine);
  runtime_.await(engine->stop());
  auto second = start(engine);

  // A late frame of the first session, then the old stream goes away.
  sessions_[0]->deliver(1);
  // Dropping a stream stops its own session, but this one is no longer current, so the new session
  // must be left alone.
  first.reset();
  // A few round trips on the engine's strand let a wrongly aimed stop land.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(runtime_.await(engine->isRunning()));
  EXPECT_EQ(sessions_[1]->stops.load(), 0);

  sessions_[1]->deliver(2);
  auto frame = runtime_.await(second->next());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->captureTimestampNs, 2);
}

TEST_F(HostCaptureEngineTest, TheEndOfAStoppedStreamLeavesASessionStartedRightAfterAlone) {
  auto engine = makeEngine();
  auto first = start(engine);
  for (int round = 0; round < 20; ++round) {
    // Stop and start queued back to back: the stopped stream's end comes
    // after the new session is current.
    auto both = [&]() -> asio::awaitable<std::shared_ptr<Engine::FrameStream>> {
      auto executor = co_await asio::this_coro::executor;
      // Deferred operations do not run until the group is awaited, which launches them in argument
      // order, stop first; a start that got ahead of it would fail with alreadyRunning.
      auto stop = asio::co_spawn(executor, engine->stop(), asio::experimental::deferred);
      auto start = asio::co_spawn(executor, engine->start(Engine::WindowMode{7}, {.fps = 30, .queueDepth = 3}),
                                  asio::experimental::deferred);
      auto group = asio::experimental::make_parallel_group(std::move(stop), std::move(start));
      // wait_for_all lets both finish without cancelling either. The results are the completion
      // order, the error of stop, then the error and the stream of start.
      auto [order, stopError, startError, stream] =
          co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      (void)order;
      (void)stopError;
      if (startError) std::rethrow_exception(startError);
      co_return stream;
    };
    // The assignment releases the previous round's stream while the new session is current, a
    // second moment at which a late stop could hit the wrong session.
    first = runtime_.await(both());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime_.await(engine->isRunning())) << round;
    ASSERT_EQ(sessions_.back()->stops.load(), 0) << round;
  }
}

}  // namespace
}  // namespace tessaran::testing
