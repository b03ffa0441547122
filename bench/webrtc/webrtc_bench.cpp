// The per-answer, per-sample and per-message costs of the streaming building
// blocks: the SDP rewrite of a 3 KB answer with 12 payload types (drop mode,
// bitrate hints), TelemetryEngine::record into a full 100000-sample buffer
// with no subscriber (allocations per sample are reported as a counter), and
// signaling-v2 encode and decode of an adaptive target. Run with
// --benchmark_repetitions=5 and read the medians.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <new>

#include "telemetry/telemetry_engine.h"
#include "webrtc/sdp_codec_rewrite.h"
#include "webrtc/signaling_v2.h"

namespace {
// Counts calls to the replaced operator new below across the whole process, whichever thread makes
// them. The benchmarks take the difference of two readings instead of resetting it.
std::atomic<std::uint64_t> allocations{0};
}

// Replaces the global allocation function, so strings, vectors and other users of plain new are
// counted along with the code being measured. A size of 0 becomes 1 because malloc(0) may return
// null, which would otherwise be reported here as bad_alloc. The increment is relaxed: only the
// total matters, and it orders no other memory.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must hand it to
// free. The sized form ignores its size, which free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessaran {
namespace {

// Builds the text in three steps: session lines and the head of the video section, then per-codec
// attributes appended at the end, then the audio section inserted in front of the video one.
std::string answerWithTwelvePayloadTypes() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 102 103 104 105 106 127\r\n"
      "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=ice-options:trickle\r\na=fingerprint:sha-256 "
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\r\n"
      "a=setup:active\r\na=mid:0\r\na=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\na=extmap:3 urn:3gpp:video-orientation\r\n"
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=sendonly\r\na=msid:- video0\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
  // Position gives the payload type: index 0 is 96 and index 10 is 106. Each rtx must directly
  // follow the codec it repairs, because its apt is computed as its own number minus one.
  const char* codecs[] = {"H264", "rtx", "H264", "rtx", "H265", "rtx", "VP8", "rtx", "VP9", "rtx", "AV1"};
  for (int i = 0; i < 11; ++i) {
    int pt = 96 + i;
    sdp += "a=rtpmap:" + std::to_string(pt) + " " + codecs[i] + "/90000\r\n";
    if (std::string(codecs[i]) == "rtx") {
      // For i = 1, pt is 97 and the line reads apt=96, tying the retransmission stream to the
      // first H264 entry.
      sdp += "a=fmtp:" + std::to_string(pt) + " apt=" + std::to_string(pt - 1) + "\r\n";
    } else {
      for (const char* fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}) {
        sdp += "a=rtcp-fb:" + std::to_string(pt) + " " + fb + "\r\n";
      }
      if (std::string(codecs[i]) == "H264") {
        sdp += "a=fmtp:" + std::to_string(pt) + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
      }
    }
  }
  // Payload type 127 completes the twelve listed in the m=video line; the loop covers only the
  // first eleven.
  sdp += "a=rtpmap:127 red/90000\r\na=ssrc-group:FID 1111 2222\r\na=ssrc:1111 cname:abcdefgh\r\n"
         "a=ssrc:2222 cname:abcdefgh\r\na=ssrc:1111 msid:stream0 video0\r\na=ssrc:2222 msid:stream0 video0\r\n"
         "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
         "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type\r\n"
         "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/video-timing\r\n"
         "a=extmap:8 http://www.webrtc.org/experiments/rtp-hdrext/color-space\r\n";
  // An audio section before the video one brings a browser's answer to about 3 KB.
  std::string audio =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=mid:1\r\na=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\na=rtpmap:110 telephone-event/48000\r\n"
      "a=rtpmap:126 telephone-event/8000\r\n";
  // The insertion has to come after all the appending: until then the video section is last, so
  // text added at the end belongs to it.
  auto at = sdp.find("m=video");
  sdp.insert(at, audio);
  return sdp;
}

void RewriteAnswerDropModeWithHints(benchmark::State& state) {
  // The answer and the name list are built before the loop, so only the rewrite is timed.
  const auto sdp = answerWithTwelvePayloadTypes();
  const std::vector<std::string> names{"H264", "H265", "HEVC"};
  for (auto _ : state) benchmark::DoNotOptimize(rewriteVideoCodecs(sdp, names, true, 2'500'000));
  // This is the size of the input answer, not of the rewritten one.
  state.counters["bytes"] = static_cast<double>(sdp.size());
}
BENCHMARK(RewriteAnswerDropModeWithHints);

// The timed loop runs inside a coroutine because record() has to be awaited. The lambda captures
// locals by reference, which holds because io.run() drives the coroutine before they go out of
// scope.
void RecordIntoFullBuffer(benchmark::State& state) {
  asio::io_context io;
  auto engine = TelemetryEngine::create(io.get_executor(), TelemetryEngine::Role::host, 100000, 300.0);
  std::uint64_t allocated = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::int64_t t = 0;
        // Fills the engine to its capacity of 100000 first, so that the timed samples all arrive
        // at a full buffer.
        for (; t < 100000; ++t) co_await engine->record(CaptureSample{t, 1, 0, 4096, 60});
        // Read after the fill, so the allocations made while filling stay out of the result.
        const auto before = allocations.load();
        for (auto _ : state) {
          // t carries on from 100000, so the timestamps keep rising after the fill.
          co_await engine->record(CaptureSample{t++, 1, 0, 4096, 60});
        }
        allocated = allocations.load() - before;
      },
      asio::detached);
  io.run();
  state.counters["allocs/sample"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(RecordIntoFullBuffer);

// What producers call: recordDetached, then the two strand hops it posts.
void RecordDetachedIntoFullBuffer(benchmark::State& state) {
  asio::io_context io;
  auto engine = TelemetryEngine::create(io.get_executor(), TelemetryEngine::Role::host, 100000, 300.0);
  std::int64_t t = 0;
  // These calls only queue work on the context; the run() that follows carries it out before
  // timing starts.
  for (; t < 100000; ++t) engine->recordDetached(CaptureSample{t, 1, 0, 4096, 60});
  io.run();
  // run() returns with the context stopped once it is out of work, and a stopped context runs no
  // handlers until it is restarted.
  io.restart();
  const auto before = allocations.load();
  for (auto _ : state) {
    engine->recordDetached(CaptureSample{t++, 1, 0, 4096, 60});
    io.poll();
  }
  state.counters["allocs/sample"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(RecordDetachedIntoFullBuffer);

// Shared by the encode and decode benchmarks and built once at start-up, outside either timed
// loop.
const SignalingV2::Envelope target{SignalingV2::AdaptiveTarget{1'500'000, 30, 1280, 30, SignalingV2::LayerPreference::mid}};

void EncodeAdaptiveTarget(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SignalingV2::encode(target));
}
BENCHMARK(EncodeAdaptiveTarget);

void DecodeAdaptiveTarget(benchmark::State& state) {
  // Encoded once ahead of the loop, so the decoder is timed alone and on exactly what the encoder
  // produces.
  const auto bytes = SignalingV2::encode(target);
  for (auto _ : state) benchmark::DoNotOptimize(SignalingV2::decode(bytes));
}
BENCHMARK(DecodeAdaptiveTarget);

}  // namespace
}  // namespace tessaran
