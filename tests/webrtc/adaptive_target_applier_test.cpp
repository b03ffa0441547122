/*
 * Checks that applying a target calls only the sinks whose values changed. Recorder supplies sinks
 * that log each call as a line of text, and the test compares these lines after each apply. The
 * targets build on each other, so their order matters.
 */
#include "webrtc/adaptive_target_applier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_sync.h"

namespace tessaran {
namespace {

using testing::runSync;
using testing::testContext;
using SignalingV2::AdaptiveTarget;
using SignalingV2::LayerPreference;

struct Recorder {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();

  AdaptiveTargetApplier::Sinks sinks() {
    // The sinks hold the shared list rather than the Recorder, so they stay valid wherever the
    // applier keeps them.
    auto c = calls;
    return {
        [c](std::int64_t bitrate, std::int64_t fps) -> asio::awaitable<void> {
          c->push_back("limits " + std::to_string(bitrate) + " " + std::to_string(fps));
          co_return;
        },
        [c](std::int64_t fps) -> asio::awaitable<void> {
          c->push_back("fps " + std::to_string(fps));
          co_return;
        },
        [c](std::int64_t dimension) -> asio::awaitable<void> {
          c->push_back("cap " + std::to_string(dimension));
          co_return;
        },
        [c](LayerPreference layer) -> asio::awaitable<void> {
          c->push_back("layer " + std::string(rawValue(layer)));
          co_return;
        },
    };
  }
  // Empties the log as it returns it, so each check sees only the calls since the one before.
  std::vector<std::string> take() { return std::exchange(*calls, {}); }
};

const AdaptiveTarget base{1'000'000, 30, 1280, 30, LayerPreference::mid};

TEST(AdaptiveTargetApplierTest, AppliesOnlyWhatChanged) {
  Recorder recorder;
  auto applier = AdaptiveTargetApplier::create(testContext().get_executor(), recorder.sinks());
  EXPECT_TRUE(runSync(applier->apply(base)));
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"limits 1000000 30", "fps 30", "cap 1280", "layer mid"}));

  EXPECT_FALSE(runSync(applier->apply(base)));
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(runSync(applier->skipCount()), 1);

  struct Row {
    AdaptiveTarget target;
    std::vector<std::string> calls;
  };
  auto qp = base;
  qp.qpCap = 40;
  auto layer = qp;
  layer.layerPreference = LayerPreference::high;
  auto bitrate = layer;
  bitrate.bitrateBps = 2'000'000;
  auto fps = bitrate;
  fps.fps = 15;
  fps.maxDimension = 720;
  // The limits go out with each target applied, even when only qpCap or the layer changed; the
  // other sinks are called just for a new value of their own.
  for (const auto& row : {Row{qp, {"limits 1000000 30"}}, Row{layer, {"limits 1000000 30", "layer high"}},
                          Row{bitrate, {"limits 2000000 30"}}, Row{fps, {"limits 2000000 15", "fps 15", "cap 720"}}}) {
    EXPECT_TRUE(runSync(applier->apply(row.target)));
    EXPECT_EQ(recorder.take(), row.calls);
  }
  // The base target and the four rows; the repeated base counted as a skip.
  EXPECT_EQ(runSync(applier->applyCount()), 5);
  EXPECT_EQ(runSync(applier->lastApplied()), fps);

  // Besides the counters, reset forgets the last target: the same fps target, otherwise skipped,
  // reaches all four sinks again.
  runSync(applier->reset());
  EXPECT_EQ(runSync(applier->applyCount()), 0);
  EXPECT_EQ(runSync(applier->skipCount()), 0);
  EXPECT_TRUE(runSync(applier->apply(fps)));
  EXPECT_EQ(recorder.take().size(), 4u);
}

}  // namespace
}  // namespace tessaran
