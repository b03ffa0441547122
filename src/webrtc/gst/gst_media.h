// gst_media.h: the media pieces behind GstRtcPeer: the video source and
// tracks, the encoded send path into webrtcbin and the decoding receive path.
// Internal to the peer layer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "webrtc/bandwidth_estimator.h"
#include "webrtc/frame_pacer.h"
#include "webrtc/packet_pacer.h"
#include "webrtc/receiver_report_reader.h"
#include "webrtc/gst/gst_pch.h"
#include "webrtc/rtc_peer.h"
#include "webrtc/video_encoder.h"

namespace tessaran::gst {

// Counters of one direction, for the statistics report.
struct MediaCounters {
  std::atomic<std::int64_t> frames{0};  // encoded (send) or decoded (receive)
  std::atomic<std::int64_t> keyFrames{0};
  std::atomic<std::int64_t> framesDropped{0};
  std::atomic<std::int64_t> width{0};
  std::atomic<std::int64_t> height{0};
  std::atomic<std::int64_t> firstFrameNs{0};
  std::atomic<std::int64_t> lastFrameNs{0};
  std::atomic<double> totalProcessingSeconds{0};
  double framesPerSecond() const;
};

// The negotiated sending codec.
struct SendCodec {
  std::string name;  // H264, H265, VP8 (upper case)
  int payloadType = 96;
  std::map<std::string, std::string> parameters;
  std::uint32_t ssrc = 0;  // the line's, as its answer names it; 0: the payloader picks one
};

class VideoSendPath : public std::enable_shared_from_this<VideoSendPath> {
 public:
  VideoSendPath(GstElement* pipeline, GstElement* webrtc, unsigned mline, SendCodec codec,
                std::shared_ptr<IVideoEncoderFactory> encoderFactory);
  ~VideoSendPath();

  // Builds appsrc → parser → payloader → pacing point into the m-line's sink
  // pad; false when
  // it cannot. With a transport-wide sequence extension id (negotiated
  // transport-cc) the payloader numbers every packet for the viewer's
  // feedback, and the bandwidth estimate follows that feedback; where the
  // session's packets also pass a retransmission sender (RTX), the path
  // probes when the estimate asks, sending packets it sent lately again.
  bool link(std::optional<int> transportCcExtensionId = std::nullopt);
  // Takes the newest frame; any thread. This is the one place where the
  // host drops a frame on its way to the viewer: an older one still waiting
  // for the encoder, one beyond the output rate, one offered while the track
  // is off, and (on the encoder's thread) one that would only queue behind
  // what the link has not sent yet or behind a line whose DTLS is not up yet
  // (all but the first). Each is counted in framesDropped, so that every
  // frame offered is either encoded or counted.
  void offer(const RtcVideoFrame& frame, std::int32_t outputFps);
  void requestKeyframe() { keyframeRequested_ = true; }
  void setEnabled(bool enabled);
  void applyParameters(const RtcRtpParameters& parameters);
  // Ends the encoder's thread, then queues the end of stream behind the
  // frames appsrc still holds; never blocks on the pipeline. A streaming
  // thread may still be entering one of the path's probes as they go, so
  // the path is destroyed only once its pipeline is at NULL.
  void stop();
  // After stop(): nothing of this path will reach webrtcbin any more unless
  // webrtcbin lets it, so its pipeline may change state now. That is when
  // the end of stream has passed the pacing point, or when the line's DTLS
  // never came up and a packet has passed it: webrtcbin holds that packet
  // (and all behind it) until the state change flushes it. Any thread.
  bool streamEnded();
  // The estimator's minimum, start and maximum.
  void setBandwidthBounds(const BandwidthBounds& bounds);
  // The estimate, once any feedback came.
  std::optional<double> availableOutgoingBitrateBps() const;
  // The SSRC of the media packets sent (not the retransmissions'), once one left.
  std::optional<std::uint32_t> mediaSsrc() const;
  // The viewer's latest receiver report on that stream: the block the estimate read.
  std::optional<ViewerReport> viewerReport() const;
  // Linked and not stopped: offered frames are encoded.
  bool isRunning();

  const MediaCounters& counters() const { return counters_; }
  std::string implementationName() const;
  std::int64_t bytesSent() const { return bytesSent_; }

 private:
  void run();
  void encodeFrame(const RtcVideoFrame& frame);
  static GstPadProbeReturn onUpstreamEvent(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  // Holds each media packet until the packet pacer lets it go (on the
  // streaming thread), before the retransmission sender keeps it.
  static GstPadProbeReturn onOutgoingPacket(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  // Lets a retransmission into the session at once, within the pacer's
  // budget, or drops it; a probe's filler and media pass untouched.
  static GstPadProbeReturn onSessionPacket(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static void onTransportFeedback(GObject* session, GParamSpec*, gpointer self);
  // The packets a transport-wide feedback reports, which the session sends upstream.
  static GstPadProbeReturn onReportedPackets(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  // The viewer's reports (what its receiver reports say, for a viewer that
  // gives no transport-wide feedback) and our sender reports, which they name.
  static GstPadProbeReturn onIncomingReports(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn onOutgoingReports(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  void noteReportBlock(const ReportBlock& block);  // mutex_ held
  // While the estimate is probed: the packets to send again as filler, newest first.
  std::vector<std::uint16_t> takeFiller(std::chrono::nanoseconds now);  // mutex_ held
  // Notes what leaves through the pacing point once the pacing probe is gone.
  static GstPadProbeReturn onLeaving(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  // The line's DTLS has not come up (yet): webrtcbin holds its packets back.
  bool dtlsNeverUp() const;
  // The state of the line's DTLS transport; none before a description made one.
  std::optional<GstWebRTCDTLSTransportState> dtlsState() const;
  // What the link carries by the estimate's sending rate (which ramps up
  // from a modest start), up to the sender's maximum.
  std::int64_t linkBitrateBps() const;  // mutex_ held
  // The rate the encoder is given: the link's, less the retransmissions'
  // budget or what they took of it lately (at most half), so that media and
  // a burst of repairs together stay within the estimate.
  std::int64_t encoderBitrateBps() const;  // mutex_ held
  std::int64_t encoderBitrateBps(std::chrono::nanoseconds now) const;  // mutex_ held
  // Gives the packet pacer the encoder's and the link's rates as they stand.
  void updatePacer(std::chrono::nanoseconds now);  // mutex_ held

  GstElement* pipeline_;
  GstElement* webrtc_;
  const unsigned mline_;
  const SendCodec codec_;
  const std::shared_ptr<IVideoEncoderFactory> encoderFactory_;
  GstElement* appsrc_ = nullptr;
  std::vector<GstElement*> elements_;
  GstPad* sinkPad_ = nullptr;
  gulong keyUnitProbe_ = 0;
  GstElement* pacingPoint_ = nullptr;  // one of elements_
  GstPad* pacedPad_ = nullptr;         // where media packets wait for the pacer (a reference)
  gulong pacingProbe_ = 0;
  gulong leavingProbe_ = 0;            // on pacedPad_ from stop() on, until destroyed
  bool endQueued_ = false;             // the owner's thread only
  bool transportUp_ = false;           // the encoder's thread only: the line's DTLS came up
  GstPad* sessionInput_ = nullptr;     // what feeds the RTP session, retransmissions too (a reference)
  gulong sessionProbe_ = 0;
  gulong reportedPacketsProbe_ = 0;    // on sessionInput_

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<RtcVideoFrame> waiting_;  // mutex_
  FramePacer pacer_;                      // mutex_
  PacketPacer packetPacer_;               // mutex_
  std::condition_variable pacingWake_;    // stop() ends a packet's wait; a packet's end wakes stop()
  int packetsInPacing_ = 0;               // mutex_: the streaming thread is in onOutgoingPacket
  std::int64_t maxBitrateBps_ = 2'500'000;  // mutex_
  BandwidthEstimator estimator_{{.minBps = 150'000, .startBps = 2'500'000, .maxBps = 2'500'000}};  // mutex_
  std::int64_t appliedBitrateBps_ = 0;      // mutex_: what the encoder was last given
  ReceiverReportReader reports_;              // mutex_
  std::optional<std::uint32_t> mediaSsrc_;    // mutex_: of the media packets sent
  // The media packets sent lately (sequence number, bytes), newest last, and
  // those asked of the retransmission sender as filler, not yet seen leaving it.
  std::deque<std::pair<std::uint16_t, std::size_t>> recentPackets_;  // mutex_
  std::deque<std::uint16_t> fillerSequences_;                        // mutex_
  bool canProbe_ = false;  // transport-wide feedback and a retransmission sender: set by link()
  GObject* rtpSession_ = nullptr;             // the RTP session whose feedback is read
  GstPad* reportsIn_ = nullptr;               // the session's RTCP input (a reference)
  gulong reportsInProbe_ = 0;
  GstPad* reportsOut_ = nullptr;              // its RTCP output (a reference)
  gulong reportsOutProbe_ = 0;
  gulong feedbackHandler_ = 0;
  std::optional<double> maxFramerate_;      // mutex_
  bool ratesChanged_ = false;               // mutex_
  bool started_ = false;                    // mutex_
  bool stopping_ = false;                   // mutex_
  std::atomic<bool> packetPassed_{false};   // a packet left through the pacing point
  std::atomic<bool> endPassed_{false};      // the end of stream left through it
  std::atomic<bool> enabled_{true};
  std::atomic<bool> keyframeRequested_{true};
  std::thread worker_;

  // Worker thread only, below.
  std::unique_ptr<IVideoEncoder> encoder_;
  int encoderWidth_ = 0;
  int encoderHeight_ = 0;
  std::string implementation_;  // guarded by mutex_ when read from outside
  MediaCounters counters_;
  std::atomic<std::int64_t> bytesSent_{0};
};

// A track of pushed frames. Re-enabling it asks for a key frame.
class LocalVideoTrack;

// Where pushed frames go: the send paths of the tracks made from it.
class LocalVideoSource : public RtcVideoSource, public std::enable_shared_from_this<LocalVideoSource> {
 public:
  void adaptOutputFormat(std::int32_t width, std::int32_t height, std::int32_t fps) override;
  void captureFrame(const RtcVideoFrame& frame) override;
  // A track of this source has a running send path (an answer is in place).
  bool isSending() const override;
  // The tracks' send paths' count.
  std::int64_t framesDropped() const override;
  void addTrack(const std::shared_ptr<LocalVideoTrack>& track);

 private:
  mutable std::mutex mutex_;
  std::int32_t outputFps_ = 60;                        // mutex_
  std::vector<std::weak_ptr<LocalVideoTrack>> tracks_;  // mutex_
};

class LocalVideoTrack : public RtcVideoTrack {
 public:
  LocalVideoTrack(std::string trackId, std::shared_ptr<LocalVideoSource> source)
      : trackId_(std::move(trackId)), source_(std::move(source)) {}
  std::string trackId() const override { return trackId_; }
  bool isEnabled() const override { return enabled_; }
  void setIsEnabled(bool enabled) override;
  void addRenderer(std::shared_ptr<RtcVideoRenderer>) override {}
  void removeRenderer(const std::shared_ptr<RtcVideoRenderer>&) override {}

  void attach(std::shared_ptr<VideoSendPath> path);
  void deliver(const RtcVideoFrame& frame, std::int32_t outputFps);
  bool isSending() const;
  std::int64_t framesDropped() const;
  const std::shared_ptr<LocalVideoSource>& source() const { return source_; }

 private:
  const std::string trackId_;
  const std::shared_ptr<LocalVideoSource> source_;
  std::atomic<bool> enabled_{true};
  mutable std::mutex mutex_;
  std::weak_ptr<VideoSendPath> path_;  // mutex_
};

// The remote side's video, decoded; renderers are called on the decoding thread.
class RemoteVideoTrack : public RtcVideoTrack {
 public:
  explicit RemoteVideoTrack(std::string trackId) : trackId_(std::move(trackId)) {}
  std::string trackId() const override { return trackId_; }
  bool isEnabled() const override { return enabled_; }
  void setIsEnabled(bool enabled) override { enabled_ = enabled; }
  void addRenderer(std::shared_ptr<RtcVideoRenderer> renderer) override;
  void removeRenderer(const std::shared_ptr<RtcVideoRenderer>& renderer) override;
  void deliver(const RtcVideoFrame& frame);

 private:
  const std::string trackId_;
  std::atomic<bool> enabled_{true};
  std::mutex mutex_;
  std::vector<std::shared_ptr<RtcVideoRenderer>> renderers_;  // mutex_
};

// The round trip of a viewer's requests for lost packets, as the repairs
// show it: from the request for a packet to its repair (when it was asked for
// once, so that the repair answers that request), the shortest of the last
// few. A mean would follow the slow repairs (the first of a stream,
// held until the session's feedback could go; those that queued behind a
// burst on the link) and ask again only long after a repair lost in turn
// could have come, or not at all before the packet's time runs out.
class RepairRoundTrip {
 public:
  // A request for `sequence` at `at` (running time).
  void asked(guint16 sequence, std::chrono::nanoseconds at);
  // Its repair at `at`; true when the shortest round trip changed.
  bool repaired(guint16 sequence, std::chrono::nanoseconds at);
  std::optional<std::chrono::milliseconds> shortest() const {
    if (!shortest_) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(*shortest_);
  }
  // How long to wait for a repair before asking again: about a round trip,
  // with room for the path's jitter.
  std::optional<std::chrono::milliseconds> retryAfter() const;

  // Requests older than this are forgotten (their packets are long given up).
  static constexpr std::chrono::seconds kForgotten{2};
  static constexpr std::chrono::milliseconds kMinMargin{20};

 private:
  struct Request {
    guint16 sequence;
    std::chrono::nanoseconds at;
    int count;
  };
  std::vector<Request> waiting_;
  std::array<std::chrono::nanoseconds, 8> samples_{};
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::optional<std::chrono::nanoseconds> shortest_;
};

// How long a jitter buffer that guesses when a frame's next packet is due
// (rtx-next-seqnum) waits for it before asking (its rtx-delay). The buffer
// expects that packet a frame's spacing after the frame's own time, which all
// its packets share: every later packet of a frame that takes longer than
// that to arrive (a large frame paced out on a slow link) or that starts to
// arrive late (behind a queue on the path) was asked for as the one before it
// came. Those were most of a viewer's requests, and their repairs came on top
// of a link already full. So the wait covers how long the frame has been
// arriving, how much later than the quickest of the last two seconds (where
// the buffer places frames) it started to, and a margin: the next packet is
// due counting from the newest.
class NextPacketWait {
 public:
  // A packet newer than any before it, at `at` (running time), with its RTP
  // timestamp (90 kHz, as for all video) and whether it ends its frame. The
  // wait to give the jitter buffer for the next packet; none after a frame's
  // last packet, where the buffer makes no guess.
  std::optional<std::chrono::milliseconds> arrived(std::chrono::nanoseconds at, guint32 timestamp, bool endsFrame);

  static constexpr std::chrono::milliseconds kMargin{10};
  // How far back the quickest arrival is taken from: the jitter buffer's own window.
  static constexpr std::chrono::seconds kTransitSpan{2};

 private:
  std::optional<guint32> timestamp_;
  std::int64_t ticks_ = 0;  // the newest frame's timestamp, unwrapped
  std::chrono::nanoseconds frameStartedAt_{0};
  std::chrono::nanoseconds frameLate_{0};
  // Each frame's first arrival less its timestamp, with when it came: the
  // least of the span at the front, ascending.
  std::deque<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> transits_;
};

class VideoReceivePath {
 public:
  VideoReceivePath(GstElement* pipeline, std::shared_ptr<RemoteVideoTrack> track);
  ~VideoReceivePath();
  // Links the incoming RTP pad to depayloader → parser → decoder → BGRA appsink;
  // the depayloader asks for a key frame when packets are lost for good.
  bool link(GstPad* rtpPad);
  // The elements `link` makes for an RTP encoding name ("H264", "H265",
  // "VP8"), depayloader first and the decoder fourth from the end; none for
  // an encoding it cannot decode.
  static std::vector<const char*> elementNames(std::string_view encoding);

  const MediaCounters& counters() const { return counters_; }
  std::string decoderName() const { return decoderName_; }
  // The linked elements, depayloader first.
  const std::vector<GstElement*>& elements() const { return elements_; }

  // Makes a jitter buffer that asks for retransmissions (do-retransmission)
  // ask for a lost packet as soon as it can tell it is lost, and not for one
  // that is merely on its way: once the second packet behind a gap arrives,
  // and, within a frame only, when the next packet is late after the one
  // before it (NextPacketWait). After a frame's last packet the next one
  // comes when the screen and the encoder give it, so no guess is made there.
  // A repair that does not come (lost in turn) is asked for again about a
  // round trip later, by the repairs' RepairRoundTrip.
  static void askForLostPacketsPromptly(GstElement* jitterBuffer);

  // Makes a receiving RTP session (rtpbin's internal one) report promptly:
  // with a report bandwidth of its own, so that an early report (a request
  // for a lost packet, transport-wide feedback) always goes at once, and
  // with its transport-wide feedback every kTransportFeedbackInterval while
  // packets come, as browsers send it, instead of at the end of each frame:
  // a frame that a narrow link spreads over a few hundred milliseconds would
  // otherwise tell the sender of the delay growing meanwhile only once it is
  // whole. Its regular report interval is the caller's.
  static void reportPromptly(GObject* internalSession);
  static constexpr std::chrono::milliseconds kTransportFeedbackInterval{50};
  static constexpr gint kReceiverReportBandwidth = 100'000;

 private:
  static GstFlowReturn onSample(GstAppSink* sink, gpointer self);
  static GstPadProbeReturn onJitterBufferInput(GstPad* pad, GstPadProbeInfo* info, gpointer watch);
  static GstPadProbeReturn onRepairRequest(GstPad* pad, GstPadProbeInfo* info, gpointer watch);

  GstElement* pipeline_;
  const std::shared_ptr<RemoteVideoTrack> track_;
  std::vector<GstElement*> elements_;
  std::string decoderName_;
  MediaCounters counters_;
  std::shared_ptr<PixelBufferPool> pool_;  // decoding thread only
};

std::int64_t monotonicNs();

}  // namespace tessaran::gst
