// Host sessions (and viewer clients) on real webrtcbin over loopback, ended
// every way a session ends, many times over: every descriptor, thread and
// heap byte a session took is given back. Also: when the host ends a
// connected session the viewer's data channels close, a session takes no
// frame before its answer is in place or after its offer failed, and a data
// channel the viewer opens as the host closes outlives the host's pipeline.
#include <glib.h>
#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "support/process_resources.h"
#include "webrtc/codec_policy.h"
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

// ---- A data channel the viewer opens as the host closes

// webrtcbin makes a channel the viewer opens on its SCTP decoder's thread and
// drops its own reference once the channel has closed, while the channel's
// source streams on inside webrtcbin with a bare pointer to it. Watches the
// next channel any webrtcbin makes for the other side: when it closes, and
// whether its webrtcbin was down when it was freed. Holds the thread that
// makes it until let go, so that the host can close first.
class RemoteChannelWatch {
 public:
  RemoteChannelWatch() {
    GstElementFactory* factory = gst_element_factory_find("webrtcbin");
    auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
    // A class's signals are there once the class is.
    webrtcClass_ = g_type_class_ref(gst_element_factory_get_element_type(loaded));
    signal_ = g_signal_lookup("prepare-data-channel", G_TYPE_FROM_CLASS(webrtcClass_));
    gst_object_unref(loaded);
    gst_object_unref(factory);
    hook_ = g_signal_add_emission_hook(signal_, 0, &onPrepare, this, nullptr);
  }
  ~RemoteChannelWatch() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_weak_ref_clear(&webrtc_);
    g_type_class_unref(webrtcClass_);
  }
  RemoteChannelWatch(const RemoteChannelWatch&) = delete;
  RemoteChannelWatch& operator=(const RemoteChannelWatch&) = delete;

  // Watches (and holds) the next channel made for the other side.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  bool waitMade() { return wait([this] { return made_; }); }
  bool waitOpen() { return wait([this] { return open_; }); }
  bool waitClosed() { return wait([this] { return closed_; }); }
  bool waitWebrtcGone() { return wait([this] { return webrtcGone_; }); }

  // Once every task webrtcbin queued on its thread before now has run.
  bool waitWebrtcIdle() {
    GstElement* webrtc = GST_ELEMENT(g_weak_ref_get(&webrtc_));
    if (!webrtc) return false;
    auto* idle = new Idle;
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto* idle = static_cast<Idle*>(data);
          std::lock_guard lock(idle->mutex);
          idle->replied = true;
          idle->changed.notify_all();
        },
        idle, [](gpointer data) { delete static_cast<Idle*>(data); });
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    bool replied;
    {
      std::unique_lock lock(idle->mutex);
      replied = idle->changed.wait_for(lock, 10s, [idle] { return idle->replied; });
    }
    gst_promise_unref(promise);
    gst_object_unref(webrtc);
    return replied;
  }

  bool channelGone() {
    std::lock_guard lock(mutex_);
    return channelGone_;
  }
  // "" while nothing went wrong.
  std::string freedWhile() {
    std::lock_guard lock(mutex_);
    return freedWhile_;
  }

 private:
  struct Idle {
    std::mutex mutex;
    std::condition_variable changed;
    bool replied = false;
  };

  template <class Condition>
  bool wait(Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, condition);
  }

  // On the thread that makes the channel, before webrtcbin's own handlers.
  static gboolean onPrepare(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto& self = *static_cast<RemoteChannelWatch*>(data);
    auto* webrtc = g_value_get_object(&values[0]);
    auto* channel = g_value_get_object(&values[1]);
    if (g_value_get_boolean(&values[2])) return TRUE;  // a local channel
    std::unique_lock lock(self.mutex_);
    if (!self.armed_) return TRUE;
    self.armed_ = false;
    self.made_ = true;
    g_weak_ref_set(&self.webrtc_, webrtc);
    g_object_weak_ref(G_OBJECT(webrtc), &onWebrtcGone, &self);
    g_object_weak_ref(G_OBJECT(channel), &onChannelGone, &self);
    g_signal_connect(channel, "notify::ready-state", G_CALLBACK(&onState), &self);
    self.changed_.notify_all();
    self.changed_.wait_for(lock, 10s, [&self] { return !self.held_; });
    return TRUE;
  }
  static void onState(GObject* channel, GParamSpec*, gpointer data) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &state, nullptr);
    auto& self = *static_cast<RemoteChannelWatch*>(data);
    std::lock_guard lock(self.mutex_);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) self.open_ = true;
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) self.closed_ = true;
    self.changed_.notify_all();
  }
  static void onWebrtcGone(gpointer data, GObject*) {
    auto& self = *static_cast<RemoteChannelWatch*>(data);
    std::lock_guard lock(self.mutex_);
    self.webrtcGone_ = true;
    self.changed_.notify_all();
  }
  // As the channel is disposed: its webrtcbin is gone or at NULL, or a
  // streaming thread in it may still reach the channel.
  static void onChannelGone(gpointer data, GObject*) {
    auto& self = *static_cast<RemoteChannelWatch*>(data);
    std::string running;
    if (auto* webrtc = GST_ELEMENT(g_weak_ref_get(&self.webrtc_))) {
      GST_OBJECT_LOCK(webrtc);
      const GstState state = GST_STATE(webrtc);
      GST_OBJECT_UNLOCK(webrtc);
      if (state != GST_STATE_NULL) running = gst_element_state_get_name(state);
      gst_object_unref(webrtc);
    }
    std::lock_guard lock(self.mutex_);
    self.channelGone_ = true;
    self.freedWhile_ = running;
    self.changed_.notify_all();
  }

  gpointer webrtcClass_ = nullptr;
  guint signal_ = 0;
  gulong hook_ = 0;
  GWeakRef webrtc_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;        // mutex_
  bool held_ = true;          // mutex_
  bool made_ = false;         // mutex_
  bool open_ = false;         // mutex_
  bool closed_ = false;       // mutex_
  bool webrtcGone_ = false;   // mutex_
  bool channelGone_ = false;  // mutex_
  std::string freedWhile_;    // mutex_: the webrtcbin's state if it was not NULL
};

struct PeerPair {
  std::shared_ptr<RtcPeer> host;
  std::shared_ptr<RtcPeer> viewer;
  std::shared_ptr<RtcDataChannel> hostEarly;  // the host's end of the channel opened first
};

asio::awaitable<void> addCandidate(std::shared_ptr<RtcPeer> peer, RtcIceCandidate candidate) {
  auto adding = peer->addIceCandidate(std::move(candidate));
  co_await std::move(adding);
}

// Two raw peers, each sending its candidates straight to the other.
std::shared_ptr<PeerPair> makePeers(asio::any_io_executor executor) {
  auto pair = std::make_shared<PeerPair>();
  auto factory = makeGstRtcPeerFactory()(nullptr);
  RtcPeerConfiguration configuration{.iceLocalAddresses = {"127.0.0.1"}};
  applyPeerConnectionDefaults(configuration.defaults);
  const std::weak_ptr<PeerPair> weak = pair;
  const auto events = [&](bool host) {
    RtcPeer::Events events;
    events.onIceCandidate = [weak, host, executor](RtcIceCandidate candidate) {
      auto pair = weak.lock();
      if (!pair) return;
      auto other = host ? pair->viewer : pair->host;
      if (other) asio::co_spawn(executor, addCandidate(other, std::move(candidate)), [](std::exception_ptr) {});
    };
    if (host) {
      events.onDataChannel = [weak](std::shared_ptr<RtcDataChannel> channel) {
        if (auto pair = weak.lock(); pair && !pair->hostEarly) pair->hostEarly = std::move(channel);
      };
    }
    return events;
  };
  pair->host = factory->createPeer(configuration, {}, events(true), executor);
  pair->viewer = factory->createPeer(configuration, {}, events(false), executor);
  return pair;
}

// `from` makes its offer or answer and sets it, `to` takes it.
asio::awaitable<void> describe(std::shared_ptr<RtcPeer> from, std::shared_ptr<RtcPeer> to, RtcSdpType type) {
  auto making = type == RtcSdpType::offer ? from->createOffer({}) : from->createAnswer({});
  auto description = co_await std::move(making);
  auto setting = from->setLocalDescription(description);
  co_await std::move(setting);
  auto taking = to->setRemoteDescription(description);
  co_await std::move(taking);
}

asio::awaitable<void> openEarlyChannel(std::shared_ptr<PeerPair> pair, std::shared_ptr<RtcDataChannel>& viewerEarly) {
  viewerEarly = pair->viewer->createDataChannel("early", {});
  auto offering = describe(pair->viewer, pair->host, RtcSdpType::offer);
  co_await std::move(offering);
  auto answering = describe(pair->host, pair->viewer, RtcSdpType::answer);
  co_await std::move(answering);
}

// Waits on the calling thread, which holds up the executor it runs on.
template <class Condition>
bool holdUntil(Condition condition) {
  for (const auto end = std::chrono::steady_clock::now() + 10s; !condition();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The host closes while its SCTP decoder makes a channel the viewer opens,
// so webrtcbin announces that channel after the host stopped listening; the
// viewer then closes it while the host's pipeline still waits for its other
// channel (held: the host's executor is blocked meanwhile). webrtcbin drops
// its reference as the channel closes: the channel must live on until the
// host's pipeline is at NULL.
asio::awaitable<void> closeAsTheViewerOpens(RemoteChannelWatch& watch, std::string& failure) {
  auto executor = co_await asio::this_coro::executor;
  auto pair = makePeers(executor);
  if (!pair->host || !pair->viewer) {
    failure = "no peers";
    co_return;
  }
  std::shared_ptr<RtcDataChannel> viewerEarly;
  auto opening = openEarlyChannel(pair, viewerEarly);
  co_await std::move(opening);
  auto open = until(
      [&] {
        return viewerEarly && viewerEarly->readyState() == RtcDataChannelState::open && pair->hostEarly &&
               pair->hostEarly->readyState() == RtcDataChannelState::open;
      },
      20s);
  if (!co_await std::move(open)) {
    failure = "the first channel never opened";
    co_return;
  }

  // From here on the executor is held: the host's pipeline stays up.
  watch.arm();
  auto late = pair->viewer->createDataChannel("late", {});
  if (!late || !watch.waitMade()) {
    failure = "the host never made the viewer's second channel";
    watch.letGo();
    co_return;
  }
  pair->host->close();
  watch.letGo();
  // Closed only once open at both ends: webrtcbin loses a close that
  // overtakes the opening.
  if (!watch.waitOpen() || !holdUntil([&] { return late->readyState() == RtcDataChannelState::open; })) {
    failure = "the second channel never opened";
  } else {
    late->close();
    if (!watch.waitClosed()) failure = "the host's end of the second channel never closed";
    // webrtcbin has let go of the channel by now, and its tasks have run.
    if (!watch.waitWebrtcIdle()) failure = "webrtcbin did not answer";
    if (watch.channelGone()) failure = "the channel was freed while the host's pipeline was still up";
  }
  // Let go: the host's pipeline comes down on the executor.
  auto down = until([&] { return watch.channelGone(); }, 10s);
  co_await std::move(down);
  pair->viewer->close();
}

TEST(DataChannelTeardown, AChannelTheViewerOpensAsTheHostClosesLivesUntilThePipelineIsDown) {
  gst_init(nullptr, nullptr);
  // Outlives the run on failure: a channel left over may still call into it.
  auto watch = std::make_unique<RemoteChannelWatch>();
  asio::io_context context;
  std::string failure;
  bool finished = false;
  asio::co_spawn(context, closeAsTheViewerOpens(*watch, failure), [&](std::exception_ptr error) {
    finished = true;
    if (error) failure = "thrown";
  });
  context.run_for(60s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(watch->waitWebrtcGone()) << "the host's webrtcbin was never freed";
  EXPECT_TRUE(watch->channelGone()) << "the channel was never freed";
  EXPECT_EQ(watch->freedWhile(), "") << "the channel was freed while its webrtcbin was still running";
  if (watch->waitWebrtcGone() && watch->channelGone()) watch.reset();
  else watch.release();
}

// ---- The SCTP stack

// How many threads of this process bear `name`.
int threadsNamed(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

asio::awaitable<void> openAndClose(std::string& failure) {
  auto executor = co_await asio::this_coro::executor;
  auto pair = makePeers(executor);
  std::shared_ptr<RtcDataChannel> viewerEarly;
  auto opening = openEarlyChannel(pair, viewerEarly);
  co_await std::move(opening);
  auto open = until([&] { return pair->hostEarly && pair->hostEarly->readyState() == RtcDataChannelState::open; }, 20s);
  if (!co_await std::move(open)) failure = "the channel never opened";
  pair->host->close();
  pair->viewer->close();
}

// GStreamer's SCTP stack, once started, stays up when the last association
// ends: a stop can fail while a socket is still being freed, and the start
// after it would run the stack twice over. So after a connection with data
// channels has ended at both ends, its timer thread is still there, once.
TEST(SctpStack, StaysUpOnceTheLastConnectionHasEnded) {
  gst_init(nullptr, nullptr);
  asio::io_context context;
  std::string failure;
  bool finished = false;
  asio::co_spawn(context, openAndClose(failure), [&](std::exception_ptr error) {
    finished = true;
    if (error) failure = "thrown";
  });
  context.run_for(60s);  // returns once both pipelines are down
  ASSERT_TRUE(finished);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(threadsNamed("SCTP timer"), 1);
}

}  // namespace
}  // namespace tessaran
