// Host sessions (and viewer clients) on real webrtcbin over loopback, ended
// every way a session ends, many times over: every descriptor, thread and
// heap byte a session took is given back. Also: when the host ends a
// connected session the viewer's data channels close, and a session takes no
// frame before its answer is in place or after its offer failed.
#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "support/process_resources.h"
#include "webrtc/loopback/direct_signaling.h"
#include "webrtc/gst/gst_media.h"
#include "webrtc/gst/gst_rtc_peer.h"
#include "webrtc/webrtc_client.h"
#include "webrtc/webrtc_stream_session.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResources;

enum class Ending {
  closedBeforeOffer,       // the viewer never offered
  closedAfterFailedOffer,  // its offer failed, the session stayed until closed
  hostClosesConnected,     // DELETE, replaced, stopped, watchdog: the host ends it
  viewerClosesFirst,       // the viewer left, then the host closed
  droppedWithoutClose,     // the last owner let go without closing
  hostClosesWhileSending,  // the host ends it while frames are still being pushed and encoded
  closedAfterAnswer,       // answered and sending, but the viewer never took the answer: no DTLS
};

struct Scenario {
  std::string name;
  Ending ending;
  int sessions;
  // The last session's pipeline is down well before the teardown's 2 s
  // deadline: nothing it waits for can keep it up.
  bool endsWithoutWaiting = false;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// What one scenario's sessions showed while they ran.
struct Outcome {
  std::string failure;  // the first thing that went wrong
  int peakDescriptors = 0;
  int peakThreads = 0;
  std::chrono::steady_clock::time_point lastClose;
  std::chrono::steady_clock::duration doneAfterLastClose{};  // until the last teardown had finished
  void fail(std::string what) {
    if (failure.empty()) failure = std::move(what);
  }
};

// Heap a whole scenario may keep: library caches that grow by up to a few
// hundred kilobytes over a run (seen: 311 KB after 4 dropped sessions). One
// leaked connected session holds more than a megabyte.
constexpr std::size_t kHeapSlack = 512 * 1024;

// GLib's slice allocator keeps freed blocks in caches of its own, which look
// like live heap: the heap figures mean something only with it handing every
// block to malloc (G_SLICE=always-malloc, read at start; the ctest entry sets it).
bool sliceAllocatorUsesMalloc() {
  const char* setting = std::getenv("G_SLICE");
  return setting && std::string_view(setting).find("always-malloc") != std::string_view::npos;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (on the executor) until `condition` holds, at most `limit`.
template <class Condition>
asio::awaitable<bool> until(Condition condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleepFor(10ms);
  }
  co_return true;
}

// A frame is taken once the session converts it for its sender, which sets the output format.
bool takesAFrame(WebRTCStreamSession& host, std::int64_t timestampNs) {
  host.push(PixelBuffer::create({64, 64}, PixelFormat::bgra), RtcVideoRotation::r0, timestampNs);
  return host.lastAdaptedOutputWidth().has_value();
}

bool hostCanSendOnBothChannels(WebRTCStreamSession& host) {
  const std::vector<std::uint8_t> probe{0};
  try {
    host.send(probe, WebRTCDataChannelReliability::reliable);
    host.send(probe, WebRTCDataChannelReliability::fast);
    return true;
  } catch (const WebRTCError&) {
    return false;  // not open yet
  }
}

// Pushes frames as a capture thread does, until destroyed.
class FramePusher {
 public:
  explicit FramePusher(std::shared_ptr<WebRTCStreamSession> host)
      : thread_([host = std::move(host)](std::stop_token stop) {
          const auto frame = PixelBuffer::create({320, 240}, PixelFormat::bgra);
          std::int64_t timestampNs = 0;
          while (!stop.stop_requested()) {
            host->push(frame, RtcVideoRotation::r0, timestampNs += 34'000'000);
            std::this_thread::sleep_for(5ms);  // a capture's pace, not a wait for a result
          }
        }) {}

 private:
  std::jthread thread_;
};

// Waits (on the executor) until the host has encoded a frame.
asio::awaitable<bool> encodes(WebRTCStreamSession& host) {
  for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    auto fetching = host.fetchStats();
    const auto stats = co_await std::move(fetching);
    if (stats && stats->framesEncoded.value_or(0) > 0) co_return true;
    co_await sleepFor(10ms);
  }
  co_return false;
}

// The viewer offers and the host answers and sends; the answer never
// reaches the viewer, so no DTLS comes up and webrtcbin holds the host's
// first packet back. The host closes while it sends.
asio::awaitable<void> closeAfterAnswer(std::shared_ptr<WebRTCStreamSession> host, Outcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  auto client = WebRTCClient::create(executor, makeGstRtcPeerFactory());
  client->start({.iceLocalAddresses = {"127.0.0.1"}});
  auto offering = client->createOffer(false);
  auto offer = co_await std::move(offering);
  auto answering = host->handleRemoteOffer(offer);
  co_await std::move(answering);
  {
    FramePusher pusher(host);
    auto encoding = encodes(*host);
    if (!co_await std::move(encoding)) outcome.fail("no frame was encoded after the answer");
    host->close();
  }
  client->close();
  outcome.lastClose = std::chrono::steady_clock::now();
}

asio::awaitable<void> runSession(Ending ending, Outcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  auto host = WebRTCStreamSession::create(executor, makeGstRtcPeerFactory());
  host->start({.maxBitrateBps = 2'000'000, .maxFramerate = 30, .iceLocalAddresses = {"127.0.0.1"}});
  if (takesAFrame(*host, 1)) outcome.fail("a frame was taken before any offer");

  if (ending == Ending::closedBeforeOffer) {
    host->close();
    co_return;
  }
  if (ending == Ending::closedAfterFailedOffer) {
    try {
      auto answering = host->handleRemoteOffer("not a session description");
      co_await std::move(answering);
      outcome.fail("a broken offer was answered");
    } catch (const std::exception&) {
    }
    if (takesAFrame(*host, 2)) outcome.fail("a frame was taken after the offer failed");
    host->close();
    co_return;
  }

  if (ending == Ending::closedAfterAnswer) {
    auto closing = closeAfterAnswer(host, outcome);
    co_await std::move(closing);
    co_return;
  }

  auto client = WebRTCClient::create(executor, makeGstRtcPeerFactory());
  testing::exchangeCandidates(host, client, executor);
  auto viewerControl = std::make_shared<RtcDataChannelState>(RtcDataChannelState::connecting);
  auto viewerFast = std::make_shared<RtcDataChannelState>(RtcDataChannelState::connecting);
  client->onDataChannelStateChange = [viewerControl](RtcDataChannelState state) { *viewerControl = state; };
  client->onFastDataChannelStateChange = [viewerFast](RtcDataChannelState state) { *viewerFast = state; };
  client->start({.iceLocalAddresses = {"127.0.0.1"}});

  auto negotiating = testing::negotiate(client, host);
  co_await std::move(negotiating);

  auto connecting = until([&] { return hostCanSendOnBothChannels(*host); }, 20s);
  if (!co_await std::move(connecting)) {
    outcome.fail("the channels never opened");
  } else if (!takesAFrame(*host, 3)) {
    outcome.fail("no frame was taken once the answer was in place");
  }
  const auto open = ProcessResources::now();
  outcome.peakDescriptors = std::max(outcome.peakDescriptors, open.descriptors);
  outcome.peakThreads = std::max(outcome.peakThreads, open.threads);

  switch (ending) {
    case Ending::hostClosesConnected:
    case Ending::hostClosesWhileSending: {
      {
        std::optional<FramePusher> pusher;
        if (ending == Ending::hostClosesWhileSending) {
          pusher.emplace(host);
          auto encoding = encodes(*host);
          if (!co_await std::move(encoding)) outcome.fail("no frame was encoded once connected");
        }
        host->close();
      }
      auto closing = until(
          [&] { return *viewerControl == RtcDataChannelState::closed && *viewerFast == RtcDataChannelState::closed; },
          10s);
      if (!co_await std::move(closing)) outcome.fail("the viewer's channels stayed open after the host closed");
      client->close();
      break;
    }
    case Ending::viewerClosesFirst:
      client->close();
      host->close();
      break;
    case Ending::droppedWithoutClose:
      host.reset();
      client->close();
      break;
    case Ending::closedBeforeOffer:
    case Ending::closedAfterFailedOffer:
    case Ending::closedAfterAnswer:
      break;
  }
}

asio::awaitable<void> runSessions(Ending ending, int count, Outcome& outcome) {
  for (int index = 0; index < count; ++index) {
    auto running = runSession(ending, outcome);
    co_await std::move(running);
  }
}

// Runs `count` sessions one after another to their end, on a strand of its own.
Outcome run(Ending ending, int count) {
  asio::io_context context;
  Outcome outcome;
  bool finished = false;
  asio::co_spawn(asio::make_strand(context), runSessions(ending, count, outcome), [&](std::exception_ptr error) {
    finished = true;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& thrown) {
        outcome.fail(thrown.what());
      }
    }
  });
  // Returns once the sessions and their teardowns (the pipelines waiting
  // for the viewer to close its channels) are done.
  context.run_for(240s);
  if (!finished) outcome.fail("the sessions did not finish");
  outcome.doneAfterLastClose = std::chrono::steady_clock::now() - outcome.lastClose;
  return outcome;
}

class SessionTeardown : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() {
    // Idle pool threads end at once instead of waiting to be reused, so the thread count settles.
    g_thread_pool_set_max_unused_threads(0);
    // The viewer loads its depayloader, decoder and converter plugins at the
    // first packet it receives. A warm-up session the host closes before any
    // packet arrived (usual on a busy machine) leaves that to a measured one,
    // whose heap then shows some 680 kB of loaded libraries and registered
    // types (libav's above all) that stay for the process's life, once, however
    // many sessions follow. Loaded here, they are in every baseline.
    gst_init(nullptr, nullptr);
    for (const char* encoding : {"H264", "H265", "VP8"}) {
      for (const char* name : gst::VideoReceivePath::elementNames(encoding)) {
        GstElement* element = gst_element_factory_make(name, nullptr);
        if (element) gst_object_unref(gst_object_ref_sink(element));
      }
    }
  }
};

TEST_P(SessionTeardown, EverySessionGivesBackItsDescriptorsThreadsAndMemory) {
  const auto& scenario = GetParam();
  // The first session makes what lives as long as the process (GStreamer's
  // registry and clock thread, the DTLS certificate).
  const Outcome warmUp = run(scenario.ending, 1);
  ASSERT_EQ(warmUp.failure, "");
  const auto before = ProcessResources::settle();

  const Outcome outcome = run(scenario.ending, scenario.sessions);
  EXPECT_EQ(outcome.failure, "");
  if (scenario.endsWithoutWaiting) {
    EXPECT_LT(outcome.doneAfterLastClose, 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(outcome.doneAfterLastClose).count() << " ms";
  }
  const auto after = ProcessResources::returnedTo(before, kHeapSlack);

  EXPECT_LE(after.descriptors, before.descriptors) << scenario.sessions << " sessions";
  EXPECT_LE(after.threads, before.threads) << scenario.sessions << " sessions";
  if (sliceAllocatorUsesMalloc()) {
    EXPECT_LT(after.heapBytes, before.heapBytes + kHeapSlack)
        << (after.heapBytes - before.heapBytes) << " bytes more after " << scenario.sessions << " sessions";
  } else {
    ADD_FAILURE() << "run with G_SLICE=always-malloc: the heap cannot be judged through GLib's slice caches";
  }
  if (outcome.peakThreads > 0) {
    // The counts see a session while it runs.
    EXPECT_GT(outcome.peakDescriptors, before.descriptors);
    EXPECT_GT(outcome.peakThreads, before.threads);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionTeardown,
                         // A leaked session holds a dozen descriptors, two threads and megabytes:
                         // a few of each ending show it; the 200-session figures come from scripts/bench-sessions.
                         ::testing::Values(Scenario{"ClosedBeforeOffer", Ending::closedBeforeOffer, 10},
                                           Scenario{"ClosedAfterFailedOffer", Ending::closedAfterFailedOffer, 10},
                                           Scenario{"HostClosesConnected", Ending::hostClosesConnected, 5},
                                           Scenario{"ViewerClosesFirst", Ending::viewerClosesFirst, 4},
                                           Scenario{"DroppedWithoutClose", Ending::droppedWithoutClose, 4},
                                           Scenario{"HostClosesWhileSending", Ending::hostClosesWhileSending, 4},
                                           Scenario{.name = "ClosedAfterAnswer",
                                                    .ending = Ending::closedAfterAnswer,
                                                    .sessions = 3,
                                                    .endsWithoutWaiting = true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessaran
