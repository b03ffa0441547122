#include "webrtc/gst/gst_media.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

namespace tessaran::gst {

namespace {
constexpr const char* kTransportCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The longest the encoded video may wait to leave, at the encoder's rate,
// before new frames are skipped: a key frame's share of the rate and a few
// frames behind it fit well within it.
constexpr std::chrono::milliseconds kMaxSendQueue{500};
// The media packets kept to be sent again as a probe's filler, and the most
// filler sent after one frame.
constexpr std::size_t kRecentPackets = 64;
constexpr std::size_t kMostFiller = 64;
}  // namespace

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double MediaCounters::framesPerSecond() const {
  const auto count = frames.load();
  const auto span = lastFrameNs.load() - firstFrameNs.load();
  if (count < 2 || span <= 0) return 0;
  return static_cast<double>(count - 1) * 1e9 / static_cast<double>(span);
}

namespace {

void countFrame(MediaCounters& counters, int width, int height, bool key) {
  const auto now = monotonicNs();
  if (counters.frames.fetch_add(1) == 0) counters.firstFrameNs = now;
  counters.lastFrameNs = now;
  counters.width = width;
  counters.height = height;
  if (key) counters.keyFrames.fetch_add(1);
}

GstElement* makeElement(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// The line's DTLS is still being set up: webrtcbin holds whatever is sent.
bool dtlsSettingUp(GstWebRTCDTLSTransportState state) {
  return state == GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW || state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTING;
}

bool madeBy(GstElement* element, const char* factory) {
  GstElementFactory* made = gst_element_get_factory(element);
  return made && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(made))) == factory;
}

// Whether what feeds the RTP session through `input` comes through a
// retransmission sender (webrtcbin puts one there where RTX is negotiated).
bool throughRetransmissionSender(GstPad* input) {
  GstElement* parent = gst_pad_get_parent_element(input);
  if (!parent) return false;
  bool found = madeBy(parent, "rtprtxsend");
  if (!found && GST_IS_BIN(parent)) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(parent));
    GValue item = G_VALUE_INIT;
    while (!found && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      found = madeBy(GST_ELEMENT(g_value_get_object(&item)), "rtprtxsend");
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
  }
  gst_object_unref(parent);
  return found;
}

// The sequence number a retransmission carries of its original (its payload's first two bytes).
std::optional<std::uint16_t> originalSequence(GstBuffer* retransmission) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(retransmission, GST_MAP_READ, &rtp)) return std::nullopt;
  std::optional<std::uint16_t> sequence;
  if (gst_rtp_buffer_get_payload_len(&rtp) >= 2) {
    sequence = GST_READ_UINT16_BE(static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp)));
  }
  gst_rtp_buffer_unmap(&rtp);
  return sequence;
}

}  // namespace

// ---- Send path

VideoSendPath::VideoSendPath(GstElement* pipeline, GstElement* webrtc, unsigned mline, SendCodec codec,
                             std::shared_ptr<IVideoEncoderFactory> encoderFactory)
    : pipeline_(GST_ELEMENT(gst_object_ref(pipeline))),
      webrtc_(GST_ELEMENT(gst_object_ref(webrtc))),
      mline_(mline),
      codec_(std::move(codec)),
      encoderFactory_(std::move(encoderFactory)) {}

VideoSendPath::~VideoSendPath() {
  stop();
  if (pacedPad_ && leavingProbe_) gst_pad_remove_probe(pacedPad_, leavingProbe_);
  if (sinkPad_) gst_object_unref(sinkPad_);
  if (pacedPad_) gst_object_unref(pacedPad_);
  if (sessionInput_) gst_object_unref(sessionInput_);
  if (reportsIn_) gst_object_unref(reportsIn_);
  if (reportsOut_) gst_object_unref(reportsOut_);
  gst_object_unref(webrtc_);
  gst_object_unref(pipeline_);
}

bool VideoSendPath::link(std::optional<int> transportCcExtensionId) {
  const char* parserName = nullptr;
  const char* payloaderName = nullptr;
  const char* caps = nullptr;
  if (codec_.name == "H264") {
    parserName = "h264parse";
    payloaderName = "rtph264pay";
    caps = "video/x-h264,stream-format=byte-stream,alignment=au";
  } else if (codec_.name == "H265" || codec_.name == "HEVC") {
    parserName = "h265parse";
    payloaderName = "rtph265pay";
    caps = "video/x-h265,stream-format=byte-stream,alignment=au";
  } else if (codec_.name == "VP8") {
    payloaderName = "rtpvp8pay";
    caps = "video/x-vp8";
  } else {
    return false;
  }
  appsrc_ = makeElement("appsrc");
  GstElement* parser = parserName ? makeElement(parserName) : nullptr;
  GstElement* payloader = makeElement(payloaderName);
  if (!appsrc_ || (parserName && !parser) || !payloader) return false;

  GstCaps* sourceCaps = gst_caps_from_string(caps);
  g_object_set(appsrc_, "caps", sourceCaps, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME,
               "max-bytes", guint64{8 * 1024 * 1024}, "max-buffers", guint64{30}, "block", FALSE, nullptr);
  // A stalled link drops the oldest frames instead of queueing without end.
  gst_util_set_object_arg(G_OBJECT(appsrc_), "leaky-type", "downstream");
  gst_caps_unref(sourceCaps);
  if (codec_.ssrc != 0) g_object_set(payloader, "ssrc", static_cast<guint>(codec_.ssrc), nullptr);
  if (codec_.name == "VP8") {
    g_object_set(payloader, "pt", codec_.payloadType, "picture-id-mode", 2, nullptr);
  } else {
    g_object_set(payloader, "pt", codec_.payloadType, "config-interval", -1, nullptr);
    if (codec_.name == "H264") gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  }

  if (transportCcExtensionId) {
    // The payloader writes the sequence and names the extension in its caps,
    // from which the RTP session learns to expect feedback on it.
    if (GstRTPHeaderExtension* extension = gst_rtp_header_extension_create_from_uri(kTransportCcUri)) {
      gst_rtp_header_extension_set_id(extension, static_cast<guint>(*transportCcExtensionId));
      g_signal_emit_by_name(payloader, "add-extension", extension);
      gst_object_unref(extension);
    }
  }

  // The payloader pushes a frame's packets as one list; this element passes
  // them on one by one, so each can be held until the pacer lets it go.
  pacingPoint_ = makeElement("identity");
  if (!pacingPoint_) return false;
  g_object_set(pacingPoint_, "silent", TRUE, nullptr);

  elements_ = {appsrc_};
  if (parser) elements_.push_back(parser);
  elements_.push_back(payloader);
  elements_.push_back(pacingPoint_);
  for (auto* element : elements_) gst_bin_add(GST_BIN(pipeline_), element);
  for (std::size_t index = 0; index + 1 < elements_.size(); ++index) {
    if (!gst_element_link(elements_[index], elements_[index + 1])) return false;
  }
  // webrtcbin may already hold the line's sink pad (made with the transceiver); else it is requested.
  const auto padName = "sink_" + std::to_string(mline_);
  sinkPad_ = gst_element_get_static_pad(webrtc_, padName.c_str());
  if (sinkPad_ && gst_pad_is_linked(sinkPad_)) {
    gst_object_unref(std::exchange(sinkPad_, nullptr));  // another path feeds the line
    return false;
  }
  if (!sinkPad_) sinkPad_ = gst_element_request_pad_simple(webrtc_, padName.c_str());
  if (!sinkPad_) return false;
  GstPad* pacedSource = gst_element_get_static_pad(pacingPoint_, "src");
  const bool linked = gst_pad_link(pacedSource, sinkPad_) == GST_PAD_LINK_OK;
  gst_object_unref(pacedSource);
  if (!linked) return false;

  // A receiver's PLI or FIR arrives as an upstream force-key-unit event.
  GstPad* sourcePad = gst_element_get_static_pad(appsrc_, "src");
  keyUnitProbe_ =
      gst_pad_add_probe(sourcePad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &VideoSendPath::onUpstreamEvent, this, nullptr);
  gst_object_unref(sourcePad);
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) gst_element_sync_state_with_parent(*it);

  // The RTP session of the line (all media share session 0 when bundled).
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
    for (guint id : {0u, mline_}) {
      GstElement* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-session", id, &session);
      if (!session) continue;
      rtpSession_ = G_OBJECT(session);
      break;
    }
    gst_object_unref(rtpbin);
  }
  // Media packets wait for the pacer as they leave this path, before the
  // session's retransmission sender keeps them; the session still notes each
  // packet's sending time for the viewer's feedback as it passes. A
  // retransmission comes from that sender's own thread and must not queue
  // behind the media that waits (it would, on the same pad: the waiting
  // packet holds the pad's stream lock), so it is only counted and bounded
  // where it enters the session.
  pacedPad_ = gst_element_get_static_pad(pacingPoint_, "src");
  const auto packets = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  pacingProbe_ = gst_pad_add_probe(pacedPad_, packets, &VideoSendPath::onOutgoingPacket, this, nullptr);
  if (rtpSession_) {
    if (GstPad* sessionSink = gst_element_get_static_pad(GST_ELEMENT(rtpSession_), "send_rtp_sink")) {
      sessionInput_ = gst_pad_get_peer(sessionSink);
      gst_object_unref(sessionSink);
    }
  }
  if (sessionInput_) {
    sessionProbe_ = gst_pad_add_probe(sessionInput_, GST_PAD_PROBE_TYPE_BUFFER, &VideoSendPath::onSessionPacket, this,
                                      nullptr);
  }
  // What the viewer's transport-wide feedback says, packet by packet (the
  // session passes each feedback's packets upstream) and as it sums it up.
  if (transportCcExtensionId && sessionInput_) {
    reportedPacketsProbe_ = gst_pad_add_probe(sessionInput_, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
                                              &VideoSendPath::onReportedPackets, this, nullptr);
  }
  // Probing fills with retransmissions of what was sent, which only
  // transport-wide feedback counts.
  const bool canProbe = transportCcExtensionId && sessionInput_ && throughRetransmissionSender(sessionInput_);
  if (transportCcExtensionId && rtpSession_) {
    feedbackHandler_ =
        g_signal_connect(rtpSession_, "notify::twcc-stats", G_CALLBACK(&VideoSendPath::onTransportFeedback), this);
  }
  // Every viewer reports; the estimate reads the reports while no transport-wide feedback comes.
  if (rtpSession_) {
    reportsIn_ = gst_element_get_static_pad(GST_ELEMENT(rtpSession_), "recv_rtcp_sink");
    reportsOut_ = gst_element_get_static_pad(GST_ELEMENT(rtpSession_), "send_rtcp_src");
    if (reportsIn_) {
      reportsInProbe_ = gst_pad_add_probe(reportsIn_, GST_PAD_PROBE_TYPE_BUFFER, &VideoSendPath::onIncomingReports,
                                          this, nullptr);
    }
    if (reportsOut_) {
      reportsOutProbe_ = gst_pad_add_probe(reportsOut_, GST_PAD_PROBE_TYPE_BUFFER, &VideoSendPath::onOutgoingReports,
                                           this, nullptr);
    }
  }

  worker_ = std::thread([this] { run(); });
  std::lock_guard lock(mutex_);
  canProbe_ = canProbe;
  estimator_.setCanProbe(canProbe);
  started_ = true;
  return true;
}

void VideoSendPath::onTransportFeedback(GObject* session, GParamSpec*, gpointer data) {
  auto* self = static_cast<VideoSendPath*>(data);
  GstStructure* stats = nullptr;
  g_object_get(session, "twcc-stats", &stats, nullptr);
  if (!stats) return;
  guint bitrateSent = 0, bitrateReceived = 0, packetsSent = 0;
  gdouble loss = 0;
  gst_structure_get_uint(stats, "bitrate-sent", &bitrateSent);
  gst_structure_get_uint(stats, "bitrate-recv", &bitrateReceived);
  gst_structure_get_uint(stats, "packets-sent", &packetsSent);
  gst_structure_get_double(stats, "packet-loss-pct", &loss);
  gst_structure_free(stats);
  const TransportFeedbackSample sample{.at = std::chrono::nanoseconds(monotonicNs()),
                                       .bitrateSentBps = static_cast<double>(bitrateSent),
                                       .bitrateReceivedBps = static_cast<double>(bitrateReceived),
                                       .packetLossPercent = loss,
                                       .packetsSent = static_cast<std::int64_t>(packetsSent)};
  std::lock_guard lock(self->mutex_);
  self->estimator_.onTransportFeedback(sample);
  if (self->encoderBitrateBps() != self->appliedBitrateBps_) self->ratesChanged_ = true;
}

GstPadProbeReturn VideoSendPath::onReportedPackets(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<VideoSendPath*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* reported = gst_event_get_structure(event);
  if (!reported || !gst_structure_has_name(reported, "RTPTWCCPackets")) return GST_PAD_PROBE_OK;
  const GValue* packets = gst_structure_get_value(reported, "packets");
  if (!packets || !G_VALUE_HOLDS_BOXED(packets)) return GST_PAD_PROBE_OK;
  // The one-way delay of each packet that arrived, up to the offset between
  // the viewer's clock and ours; the least of them is the feedback's.
  std::optional<std::int64_t> least, greatest;
  std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>> arrivals;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(packets))) {
    for (guint index = 0; index < array->n_values; ++index) {
      const GValue* value = &array->values[index];
      if (!GST_VALUE_HOLDS_STRUCTURE(value)) continue;
      const GstStructure* packet = gst_value_get_structure(value);
      gboolean lost = FALSE;
      guint64 sentAt = GST_CLOCK_TIME_NONE, arrivedAt = GST_CLOCK_TIME_NONE;
      gst_structure_get_boolean(packet, "lost", &lost);
      gst_structure_get_uint64(packet, "local-ts", &sentAt);
      gst_structure_get_uint64(packet, "remote-ts", &arrivedAt);
      if (lost || !GST_CLOCK_TIME_IS_VALID(sentAt) || !GST_CLOCK_TIME_IS_VALID(arrivedAt)) continue;
      const auto delay = static_cast<std::int64_t>(arrivedAt - sentAt);
      least = std::min(least.value_or(delay), delay);
      greatest = std::max(greatest.value_or(delay), delay);
      guint size = 0;
      if (gst_structure_get_uint(packet, "size", &size) && size > 0) {
        arrivals.emplace_back(std::chrono::nanoseconds(arrivedAt), static_cast<std::int64_t>(size));
      }
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!least) return GST_PAD_PROBE_OK;
  std::lock_guard lock(self->mutex_);
  const auto now = std::chrono::nanoseconds(monotonicNs());
  self->estimator_.onPacketDelay(now, std::chrono::nanoseconds(*least), std::chrono::nanoseconds(*greatest));
  self->estimator_.onPacketArrivals(now, arrivals);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn VideoSendPath::onIncomingReports(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<VideoSendPath*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !gst_rtcp_buffer_validate_reduced(buffer)) return GST_PAD_PROBE_OK;
  std::vector<std::pair<std::uint32_t, ReportBlock>> blocks;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> requested;  // media SSRC, sequence number
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return GST_PAD_PROBE_OK;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const auto type = gst_rtcp_packet_get_type(&packet);
    if (type == GST_RTCP_TYPE_RTPFB && gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_RTPFB_TYPE_NACK) {
      // Each word: a lost packet and a mask of the 16 after it also lost.
      const guint32 media = gst_rtcp_packet_fb_get_media_ssrc(&packet);
      const guint8* words = gst_rtcp_packet_fb_get_fci(&packet);
      for (guint word = 0; words && word < gst_rtcp_packet_fb_get_fci_length(&packet); ++word) {
        const auto lost = static_cast<std::uint16_t>(GST_READ_UINT16_BE(words + 4 * word));
        const guint16 mask = GST_READ_UINT16_BE(words + 4 * word + 2);
        requested.emplace_back(media, lost);
        for (int bit = 0; bit < 16; ++bit) {
          if (mask & (1u << bit)) requested.emplace_back(media, static_cast<std::uint16_t>(lost + bit + 1));
        }
      }
      continue;
    }
    if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR) continue;
    for (guint index = 0; index < gst_rtcp_packet_get_rb_count(&packet); ++index) {
      guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
      guint8 fractionLost = 0;
      gint32 packetsLost = 0;
      gst_rtcp_packet_get_rb(&packet, index, &ssrc, &fractionLost, &packetsLost, &highest, &jitter, &lsr, &dlsr);
      blocks.push_back({ssrc, ReportBlock{.fractionLost = fractionLost,
                                          .extendedHighest = highest,
                                          .lastSenderReport = lsr,
                                          .delaySinceLastSenderReport = dlsr,
                                          .packetsLost = packetsLost,
                                          .jitter = jitter}});
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
  std::lock_guard lock(self->mutex_);
  if (self->stopping_ || !self->mediaSsrc_) return GST_PAD_PROBE_OK;
  std::vector<std::uint16_t> sequences;
  for (const auto& [ssrc, sequence] : requested) {
    if (ssrc == *self->mediaSsrc_) sequences.push_back(sequence);
  }
  // The media stream's own block: the retransmissions' sequence numbers jump with every repaired gap.
  const bool reported = std::any_of(blocks.begin(), blocks.end(),
                                    [&](const auto& block) { return block.first == *self->mediaSsrc_; });
  // Requests that come with a report are in its share lost, and counted
  // with what was asked for since the report before; those between reports
  // (a viewer sends them as it finds the gaps) are news.
  if (!sequences.empty()) {
    const auto sample = self->reports_.repairsRequested(std::chrono::nanoseconds(monotonicNs()), sequences);
    if (!reported) {
      self->estimator_.onRepairRequests(sample);
      if (self->encoderBitrateBps() != self->appliedBitrateBps_) self->ratesChanged_ = true;
    }
  }
  for (const auto& [ssrc, block] : blocks) {
    if (ssrc == *self->mediaSsrc_) self->noteReportBlock(block);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn VideoSendPath::onOutgoingReports(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<VideoSendPath*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !gst_rtcp_buffer_validate_reduced(buffer)) return GST_PAD_PROBE_OK;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reports;  // SSRC, the middle of its NTP time
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return GST_PAD_PROBE_OK;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_SR) continue;
    guint32 ssrc = 0, rtpTime = 0, packetCount = 0, octetCount = 0;
    guint64 ntpTime = 0;
    gst_rtcp_packet_sr_get_sender_info(&packet, &ssrc, &ntpTime, &rtpTime, &packetCount, &octetCount);
    reports.emplace_back(ssrc, static_cast<std::uint32_t>(ntpTime >> 16));
  }
  gst_rtcp_buffer_unmap(&rtcp);
  std::lock_guard lock(self->mutex_);
  for (const auto& [ssrc, ntpMiddle] : reports) {
    if (self->mediaSsrc_ && ssrc == *self->mediaSsrc_) {
      self->reports_.senderReportSent(ntpMiddle, std::chrono::nanoseconds(monotonicNs()));
    }
  }
  return GST_PAD_PROBE_OK;
}

void VideoSendPath::noteReportBlock(const ReportBlock& block) {
  estimator_.onReceiverReport(reports_.reportArrived(std::chrono::nanoseconds(monotonicNs()), block));
  if (encoderBitrateBps() != appliedBitrateBps_) ratesChanged_ = true;
}

void VideoSendPath::setBandwidthBounds(const BandwidthBounds& bounds) {
  std::lock_guard lock(mutex_);
  estimator_.setBounds(bounds);
  if (encoderBitrateBps() != appliedBitrateBps_) ratesChanged_ = true;
}

std::optional<double> VideoSendPath::availableOutgoingBitrateBps() const {
  auto* self = const_cast<VideoSendPath*>(this);
  std::lock_guard lock(self->mutex_);
  if (!estimator_.hasFeedback()) return std::nullopt;
  return static_cast<double>(estimator_.estimateBps());
}

std::optional<std::uint32_t> VideoSendPath::mediaSsrc() const {
  auto* self = const_cast<VideoSendPath*>(this);
  std::lock_guard lock(self->mutex_);
  return mediaSsrc_;
}

std::optional<ViewerReport> VideoSendPath::viewerReport() const {
  auto* self = const_cast<VideoSendPath*>(this);
  std::lock_guard lock(self->mutex_);
  return reports_.latestReport();
}

std::int64_t VideoSendPath::linkBitrateBps() const { return std::min(maxBitrateBps_, estimator_.estimateBps()); }

std::int64_t VideoSendPath::encoderBitrateBps() const {
  return encoderBitrateBps(std::chrono::nanoseconds(monotonicNs()));
}

std::int64_t VideoSendPath::encoderBitrateBps(std::chrono::nanoseconds now) const {
  const auto media =
      packetPacer_.mediaRateBps(now, static_cast<double>(estimator_.estimateBps()), estimator_.repairShare());
  return std::min(maxBitrateBps_, static_cast<std::int64_t>(media));
}

void VideoSendPath::updatePacer(std::chrono::nanoseconds now) {
  packetPacer_.setRate(static_cast<double>(encoderBitrateBps(now)) * PacketPacer::kRateFactor);
  packetPacer_.setLinkRate(now, static_cast<double>(linkBitrateBps()));
}

GstPadProbeReturn VideoSendPath::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer self) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && gst_video_event_is_force_key_unit(event)) static_cast<VideoSendPath*>(self)->keyframeRequested_ = true;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn VideoSendPath::onOutgoingPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<VideoSendPath*>(data);
  // Each packet's sequence number and size, for the viewer's receiver
  // reports and as filler for a probe; whether one ends a frame.
  struct Sent {
    std::uint32_t ssrc;
    std::uint16_t sequence;
    std::size_t bytes;
  };
  std::vector<Sent> sent;
  bool endsFrame = false;
  std::size_t bytes = 0;
  auto note = [&](GstBuffer* packet) {
    bytes += gst_buffer_get_size(packet);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) return;
    sent.push_back({gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_seq(&rtp), gst_buffer_get_size(packet)});
    endsFrame = endsFrame || gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
  };
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
    note(buffer);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    for (guint index = 0; index < gst_buffer_list_length(list); ++index) note(gst_buffer_list_get(list, index));
  }
  if (bytes == 0) return GST_PAD_PROBE_OK;
  self->packetPassed_ = true;
  std::unique_lock lock(self->mutex_);
  if (self->stopping_) return GST_PAD_PROBE_OK;
  const auto now = std::chrono::nanoseconds(monotonicNs());
  if (!sent.empty()) self->mediaSsrc_ = sent.back().ssrc;
  // Above the encoder's rate, which follows the estimate: a key frame reaches
  // the link spread out, ordinary frames as they come.
  self->updatePacer(now);
  const auto delay = self->packetPacer_.delayFor(now, bytes);
  ++self->packetsInPacing_;
  if (delay > std::chrono::nanoseconds(0)) {
    self->pacingWake_.wait_for(lock, delay, [self] { return self->stopping_; });
  }
  // Sent once it leaves the pacer: a request's delay or the newest packet's
  // in a report is read as the path's queue, and the time a packet waits
  // here is none of it (after a cut, packets waited here up to 110 ms each).
  const auto left = delay > std::chrono::nanoseconds(0) ? std::chrono::nanoseconds(monotonicNs()) : now;
  for (const auto& packet : sent) self->reports_.mediaPacketSent(packet.sequence, packet.bytes, left);
  // Once a frame has left, a probe's filler follows it: packets sent before
  // (this one is not yet with the retransmission sender), sent again.
  std::vector<std::uint16_t> filler;
  if (endsFrame && self->canProbe_ && !self->stopping_) filler = self->takeFiller(std::chrono::nanoseconds(monotonicNs()));
  for (const auto& packet : sent) {
    self->recentPackets_.emplace_back(packet.sequence, packet.bytes);
    if (self->recentPackets_.size() > kRecentPackets) self->recentPackets_.pop_front();
  }
  if (!filler.empty() && self->mediaSsrc_ && self->sessionInput_) {
    const guint ssrc = *self->mediaSsrc_;
    // The retransmission sender takes the requests on this thread and sends
    // from its own, through onSessionPacket, which takes the lock.
    lock.unlock();
    for (const auto sequence : filler) {
      GstStructure* request = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                                static_cast<guint>(sequence), "ssrc", G_TYPE_UINT, ssrc, nullptr);
      gst_pad_send_event(self->sessionInput_, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
    }
    lock.lock();
  }
  // stop() waits for this before the path may go away.
  if (--self->packetsInPacing_ == 0) self->pacingWake_.notify_all();
  return GST_PAD_PROBE_OK;
}

std::vector<std::uint16_t> VideoSendPath::takeFiller(std::chrono::nanoseconds now) {
  const auto probe = estimator_.probeRateBps(now);
  std::size_t due = packetPacer_.fillerDue(now, probe ? std::optional<double>(static_cast<double>(*probe)) : std::nullopt);
  std::vector<std::uint16_t> filler;
  if (recentPackets_.empty()) return filler;
  // The newest first, round again when a short frame leaves more due.
  for (std::size_t index = 0; due > 0 && filler.size() < kMostFiller; ++index) {
    const auto& [sequence, bytes] = recentPackets_[recentPackets_.size() - 1 - index % recentPackets_.size()];
    filler.push_back(sequence);
    fillerSequences_.push_back(sequence);
    if (fillerSequences_.size() > kRecentPackets * 4) fillerSequences_.pop_front();
    packetPacer_.fillerSent(bytes);
    due = due > bytes ? due - bytes : 0;
  }
  return filler;
}

GstPadProbeReturn VideoSendPath::onSessionPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<VideoSendPath*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_FLAG_IS_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION)) return GST_PAD_PROBE_OK;
  const auto original = originalSequence(buffer);
  std::lock_guard lock(self->mutex_);
  if (self->stopping_) return GST_PAD_PROBE_OK;
  // A probe's filler takes nothing of the repairs' budget.
  if (original) {
    const auto filler = std::find(self->fillerSequences_.begin(), self->fillerSequences_.end(), *original);
    if (filler != self->fillerSequences_.end()) {
      self->fillerSequences_.erase(filler);
      return GST_PAD_PROBE_OK;
    }
  }
  const auto linkBps = static_cast<double>(self->linkBitrateBps());
  const auto now = std::chrono::nanoseconds(monotonicNs());
  self->updatePacer(now);
  // Ahead of the waiting media, within the estimate; the rest is dropped.
  if (!self->packetPacer_.admitRetransmission(now, gst_buffer_get_size(buffer), linkBps)) return GST_PAD_PROBE_DROP;
  self->reports_.repairSent(gst_buffer_get_size(buffer));
  return GST_PAD_PROBE_OK;
}

void VideoSendPath::offer(const RtcVideoFrame& frame, std::int32_t outputFps) {
  if (!frame.buffer) return;
  if (!enabled_) {
    counters_.framesDropped.fetch_add(1);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Faster than the output format's rate or the sender's maximum: dropped before encoding.
    double fps = std::max(1, outputFps);
    if (maxFramerate_ && *maxFramerate_ > 0) fps = std::min(fps, *maxFramerate_);
    if (!pacer_.admit(frame.timeStampNs, fps)) {
      counters_.framesDropped.fetch_add(1);
      return;
    }
    if (waiting_) counters_.framesDropped.fetch_add(1);
    waiting_ = frame;
  }
  // Woken after the lock is let go: woken under it, the encoder's thread
  // would run only to wait for the lock, a second switch per frame.
  wake_.notify_one();
}

void VideoSendPath::setEnabled(bool enabled) {
  const bool was = enabled_.exchange(enabled);
  if (enabled && !was) keyframeRequested_ = true;
}

void VideoSendPath::applyParameters(const RtcRtpParameters& parameters) {
  if (parameters.encodings.empty()) return;
  const auto& encoding = parameters.encodings.front();
  std::lock_guard lock(mutex_);
  if (encoding.maxBitrateBps) maxBitrateBps_ = *encoding.maxBitrateBps;
  maxFramerate_ = encoding.maxFramerate;
  ratesChanged_ = true;
}

void VideoSendPath::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (waiting_) counters_.framesDropped.fetch_add(1);
    waiting_.reset();
  }
  wake_.notify_all();
  pacingWake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (rtpSession_) {
    if (feedbackHandler_) g_signal_handler_disconnect(rtpSession_, feedbackHandler_);
    feedbackHandler_ = 0;
    gst_object_unref(rtpSession_);
    rtpSession_ = nullptr;
  }
  if (sessionInput_ && sessionProbe_) {
    gst_pad_remove_probe(sessionInput_, sessionProbe_);
    sessionProbe_ = 0;
  }
  if (sessionInput_ && reportedPacketsProbe_) {
    gst_pad_remove_probe(sessionInput_, reportedPacketsProbe_);
    reportedPacketsProbe_ = 0;
  }
  if (reportsIn_ && reportsInProbe_) gst_pad_remove_probe(reportsIn_, std::exchange(reportsInProbe_, 0));
  if (reportsOut_ && reportsOutProbe_) gst_pad_remove_probe(reportsOut_, std::exchange(reportsOutProbe_, 0));
  if (pacedPad_ && !leavingProbe_) {
    // In place before the pacing probe goes, so that no packet leaves unseen.
    const auto leaving = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                                      GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
    leavingProbe_ = gst_pad_add_probe(pacedPad_, leaving, &VideoSendPath::onLeaving, this, nullptr);
  }
  if (pacedPad_ && pacingProbe_) {
    gst_pad_remove_probe(pacedPad_, pacingProbe_);
    pacingProbe_ = 0;
    // A packet woken by the stop may still be leaving the probe: stop()
    // returns once it has. One still on its way in is why the path is
    // destroyed only once its pipeline is down.
    std::unique_lock lock(mutex_);
    pacingWake_.wait(lock, [this] { return packetsInPacing_ == 0; });
  }
  if (appsrc_ && keyUnitProbe_) {
    GstPad* sourcePad = gst_element_get_static_pad(appsrc_, "src");
    gst_pad_remove_probe(sourcePad, keyUnitProbe_);
    gst_object_unref(sourcePad);
    keyUnitProbe_ = 0;
  }
  // Behind the frames appsrc still holds; its streaming thread pushes it on.
  if (appsrc_ && !std::exchange(endQueued_, true)) gst_app_src_end_of_stream(GST_APP_SRC(appsrc_));
  if (encoder_) encoder_->releaseEncoder();
}

GstPadProbeReturn VideoSendPath::onLeaving(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<VideoSendPath*>(data);
  if (info->type & (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    self->packetPassed_ = true;
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info); event && GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    self->endPassed_ = true;
  }
  return GST_PAD_PROBE_OK;
}

bool VideoSendPath::streamEnded() {
  {
    std::lock_guard lock(mutex_);
    if (!started_) return true;  // never streamed
  }
  if (endPassed_) return true;
  return packetPassed_ && dtlsNeverUp();
}

std::optional<GstWebRTCDTLSTransportState> VideoSendPath::dtlsState() const {
  if (!sinkPad_) return std::nullopt;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sinkPad_, "transceiver", &transceiver, nullptr);
  if (!transceiver) return std::nullopt;
  GstWebRTCRTPSender* sender = nullptr;
  g_object_get(transceiver, "sender", &sender, nullptr);
  gst_object_unref(transceiver);
  if (!sender) return std::nullopt;
  GstWebRTCDTLSTransport* transport = nullptr;
  g_object_get(sender, "transport", &transport, nullptr);
  gst_object_unref(sender);
  if (!transport) return std::nullopt;
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  gst_object_unref(transport);
  return state;
}

bool VideoSendPath::dtlsNeverUp() const {
  const auto state = dtlsState();
  // Closed (the viewer left) or failed may come after DTLS was up, when
  // webrtcbin lets packets through: then only the end of stream tells that
  // none follows.
  return !state || dtlsSettingUp(*state);
}

bool VideoSendPath::isRunning() {
  std::lock_guard lock(mutex_);
  return started_ && !stopping_;
}

std::string VideoSendPath::implementationName() const {
  auto* self = const_cast<VideoSendPath*>(this);
  std::lock_guard lock(self->mutex_);
  return implementation_;
}

void VideoSendPath::run() {
  for (;;) {
    RtcVideoFrame frame;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
      if (stopping_) return;
      frame = std::move(*waiting_);
      waiting_.reset();
    }
    encodeFrame(frame);
  }
}

void VideoSendPath::encodeFrame(const RtcVideoFrame& frame) {
  // While the line's DTLS is still being set up webrtcbin holds the first
  // packet sent, and the streaming thread with it: every frame encoded
  // meanwhile waited in appsrc and left in one burst once DTLS was up, a
  // second's worth of frames at over twice the encoder's rate, behind a key
  // frame whose first packet never reached the viewer. On a 1 Mbit/s link
  // that queued half a second and overflowed, and the viewer's first second
  // was lost packets, late repairs and key frames asked for again. So one
  // frame goes ahead (it sets the encoder up and gives the stream its caps),
  // the rest wait for the transport, and the first frame after is a key frame.
  if (!transportUp_) {
    const auto state = dtlsState();
    if (state && dtlsSettingUp(*state)) {
      if (encoder_) {
        counters_.framesDropped.fetch_add(1);
        return;
      }
    } else if (state) {
      transportUp_ = true;
      keyframeRequested_ = true;
    }
  }
  const int width = frame.buffer->width() & ~1;
  const int height = frame.buffer->height() & ~1;
  std::int64_t bitrateBps;
  std::optional<double> maxFramerate;
  bool ratesChanged;
  std::chrono::nanoseconds pacerBacklog;
  {
    std::lock_guard lock(mutex_);
    bitrateBps = encoderBitrateBps();
    appliedBitrateBps_ = bitrateBps;
    maxFramerate = maxFramerate_;
    ratesChanged = std::exchange(ratesChanged_, false);
    pacerBacklog = packetPacer_.backlog(std::chrono::nanoseconds(monotonicNs()));
  }
  // While what was encoded before still waits to leave for longer than the
  // link can hold it (the estimate fell, or retransmissions took the link),
  // a new frame would only wait behind it: it is not encoded, and the
  // encoder's references stay whole. A key frame asked for meanwhile comes
  // with the next frame that is.
  if (encoder_ && bitrateBps > 0) {
    const auto queuedBytes = static_cast<double>(gst_app_src_get_current_level_bytes(GST_APP_SRC(appsrc_)));
    const auto waiting = pacerBacklog + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                            queuedBytes * 8 * 1e9 / static_cast<double>(bitrateBps)));
    if (waiting > kMaxSendQueue) {
      counters_.framesDropped.fetch_add(1);
      return;
    }
  }
  const int fps = static_cast<int>(std::clamp(maxFramerate.value_or(60.0), 1.0, 240.0));
  if (!encoder_ || width != encoderWidth_ || height != encoderHeight_) {
    if (!encoder_) {
      encoder_ = encoderFactory_->createEncoder(RtcVideoCodecInfo{codec_.name, codec_.parameters});
      if (!encoder_) {
        counters_.framesDropped.fetch_add(1);
        return;
      }
      std::lock_guard lock(mutex_);
      implementation_ = encoder_->implementationName();
    }
    encoder_->setCallback([this](const EncodedImage& image, const CodecSpecificInfo&) {
      GstBuffer* buffer = gst_buffer_new_memdup(image.buffer.data(), image.buffer.size());
      if (image.frameType != VideoFrameType::key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
      bytesSent_.fetch_add(static_cast<std::int64_t>(image.buffer.size()));
      countFrame(counters_, image.encodedWidth, image.encodedHeight, image.frameType == VideoFrameType::key);
      gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);  // takes the buffer
      return true;
    });
    VideoEncoderSettings settings{.width = width,
                                  .height = height,
                                  .startBitrateKbps = bitrateBps / 1000,
                                  .maxBitrateKbps = bitrateBps / 1000,
                                  .maxFramerate = fps};
    // One thread keeps a phone-sized screen in real time; a full-resolution one needs two.
    const int cores = static_cast<std::int64_t>(width) * height > 1'000'000 ? 2 : 1;
    if (encoder_->startEncode(settings, cores) != 0) {
      encoder_.reset();
      counters_.framesDropped.fetch_add(1);
      return;
    }
    encoderWidth_ = width;
    encoderHeight_ = height;
    keyframeRequested_ = true;
  } else if (ratesChanged) {
    encoder_->setBitrate(static_cast<std::uint32_t>(std::clamp<std::int64_t>(bitrateBps / 1000, 1, UINT32_MAX)),
                         static_cast<std::uint32_t>(fps));
  }
  const bool key = keyframeRequested_.exchange(false);
  const auto started = monotonicNs();
  std::vector<VideoFrameType> types{key ? VideoFrameType::key : VideoFrameType::delta};
  if (encoder_->encode(frame, types) != 0) {
    counters_.framesDropped.fetch_add(1);
    if (key) keyframeRequested_ = true;
  }
  counters_.totalProcessingSeconds.fetch_add(static_cast<double>(monotonicNs() - started) / 1e9);
}

// ---- Local source and track

void LocalVideoSource::adaptOutputFormat(std::int32_t /*width*/, std::int32_t /*height*/, std::int32_t fps) {
  std::lock_guard lock(mutex_);
  outputFps_ = std::max(1, fps);
}

void LocalVideoSource::captureFrame(const RtcVideoFrame& frame) {
  std::vector<std::shared_ptr<LocalVideoTrack>> tracks;
  std::int32_t fps;
  {
    std::lock_guard lock(mutex_);
    fps = outputFps_;
    std::erase_if(tracks_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : tracks_) {
      if (auto track = weak.lock()) tracks.push_back(std::move(track));
    }
  }
  for (const auto& track : tracks) track->deliver(frame, fps);
}

bool LocalVideoSource::isSending() const {
  std::vector<std::shared_ptr<LocalVideoTrack>> tracks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : tracks_) {
      if (auto track = weak.lock()) tracks.push_back(std::move(track));
    }
  }
  return std::any_of(tracks.begin(), tracks.end(), [](const auto& track) { return track->isSending(); });
}

std::int64_t LocalVideoSource::framesDropped() const {
  std::vector<std::shared_ptr<LocalVideoTrack>> tracks;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : tracks_) {
      if (auto track = weak.lock()) tracks.push_back(std::move(track));
    }
  }
  std::int64_t dropped = 0;
  for (const auto& track : tracks) dropped += track->framesDropped();
  return dropped;
}

void LocalVideoSource::addTrack(const std::shared_ptr<LocalVideoTrack>& track) {
  std::lock_guard lock(mutex_);
  tracks_.push_back(track);
}

void LocalVideoTrack::setIsEnabled(bool enabled) {
  enabled_ = enabled;
  std::shared_ptr<VideoSendPath> path;
  {
    std::lock_guard lock(mutex_);
    path = path_.lock();
  }
  if (path) path->setEnabled(enabled);
}

void LocalVideoTrack::attach(std::shared_ptr<VideoSendPath> path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

void LocalVideoTrack::deliver(const RtcVideoFrame& frame, std::int32_t outputFps) {
  std::shared_ptr<VideoSendPath> path;
  {
    std::lock_guard lock(mutex_);
    path = path_.lock();
  }
  if (path) path->offer(frame, outputFps);
}

std::int64_t LocalVideoTrack::framesDropped() const {
  std::shared_ptr<VideoSendPath> path;
  {
    std::lock_guard lock(mutex_);
    path = path_.lock();
  }
  return path ? path->counters().framesDropped.load() : 0;
}

bool LocalVideoTrack::isSending() const {
  std::shared_ptr<VideoSendPath> path;
  {
    std::lock_guard lock(mutex_);
    path = path_.lock();
  }
  return path && path->isRunning();
}

// ---- Remote track and receive path

void RemoteVideoTrack::addRenderer(std::shared_ptr<RtcVideoRenderer> renderer) {
  std::lock_guard lock(mutex_);
  renderers_.push_back(std::move(renderer));
}

void RemoteVideoTrack::removeRenderer(const std::shared_ptr<RtcVideoRenderer>& renderer) {
  std::lock_guard lock(mutex_);
  std::erase(renderers_, renderer);
}

void RemoteVideoTrack::deliver(const RtcVideoFrame& frame) {
  if (!enabled_) return;
  std::vector<std::shared_ptr<RtcVideoRenderer>> renderers;
  {
    std::lock_guard lock(mutex_);
    renderers = renderers_;
  }
  for (const auto& renderer : renderers) renderer->renderFrame(frame);
}

VideoReceivePath::VideoReceivePath(GstElement* pipeline, std::shared_ptr<RemoteVideoTrack> track)
    : pipeline_(GST_ELEMENT(gst_object_ref(pipeline))), track_(std::move(track)) {}

VideoReceivePath::~VideoReceivePath() { gst_object_unref(pipeline_); }

std::vector<const char*> VideoReceivePath::elementNames(std::string_view encoding) {
  std::vector<const char*> names;
  if (encoding == "H264") {
    names = {"rtph264depay", "h264parse", "avdec_h264"};
  } else if (encoding == "H265") {
    names = {"rtph265depay", "h265parse", "avdec_h265"};
  } else if (encoding == "VP8") {
    names = {"rtpvp8depay", "vp8dec"};
  } else {
    return names;
  }
  names.insert(names.end(), {"videoconvert", "capsfilter", "appsink"});
  return names;
}

bool VideoReceivePath::link(GstPad* rtpPad) {
  GstCaps* caps = gst_pad_get_current_caps(rtpPad);
  if (!caps) caps = gst_pad_query_caps(rtpPad, nullptr);
  std::string encoding;
  if (caps && gst_caps_get_size(caps) > 0) {
    if (const char* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name")) encoding = name;
  }
  if (caps) gst_caps_unref(caps);
  const std::vector<const char*> names = elementNames(encoding);
  if (names.empty()) return false;
  decoderName_ = names[names.size() - 4];
  GstElement* decoder = nullptr;
  GstElement* filter = nullptr;
  for (const char* name : names) {
    GstElement* element = makeElement(name);
    if (!element) {
      // Not yet in the pipeline, so nothing else will ever free them.
      for (GstElement* made : elements_) gst_object_unref(gst_object_ref_sink(made));
      elements_.clear();
      return false;
    }
    elements_.push_back(element);
    if (name == decoderName_) decoder = element;
    if (std::string_view(name) == "capsfilter") filter = element;
  }
  // A gap that retransmission could not fill leaves the decoder without its
  // references: the depayloader then asks the sender for a key frame (a PLI),
  // as phones do. The sender sends key frames only when asked, so without
  // this a viewer would stay frozen after one lost packet too many.
  // rtph265depay has no such property: setting it would only print a warning.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(elements_.front()), "request-keyframe") != nullptr) {
    g_object_set(elements_.front(), "request-keyframe", TRUE, nullptr);
  }
  // libav's decoders, rendering straight into their own buffers, make a new
  // buffer pool for every frame whose width is not a whole number of
  // macroblocks (a 590-pixel-wide phone screen): the coded width they
  // allocate for and the shown width they negotiate never match, so each
  // frame renegotiates and allocates and frees a whole picture. Decoding into
  // libav's own reused buffers and copying out into the negotiated pool costs
  // one copy and keeps the memory.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "direct-rendering") != nullptr) {
    g_object_set(decoder, "direct-rendering", FALSE, nullptr);
  }
  GstCaps* bgra = gst_caps_from_string("video/x-raw,format=BGRA");
  g_object_set(filter, "caps", bgra, nullptr);
  gst_caps_unref(bgra);
  GstElement* sink = elements_.back();
  g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &VideoReceivePath::onSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);

  for (auto* element : elements_) gst_bin_add(GST_BIN(pipeline_), element);
  for (std::size_t index = 0; index + 1 < elements_.size(); ++index) {
    if (!gst_element_link(elements_[index], elements_[index + 1])) return false;
  }
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) gst_element_sync_state_with_parent(*it);
  GstPad* depayloaderSink = gst_element_get_static_pad(elements_.front(), "sink");
  const bool linked = gst_pad_link(rtpPad, depayloaderSink) == GST_PAD_LINK_OK;
  gst_object_unref(depayloaderSink);
  return linked;
}

namespace {
// What the probes on a jitter buffer's input keep. The element is not
// referenced: the probes (and this) go with its pad.
struct JitterBufferWatch {
  explicit JitterBufferWatch(GstElement* element) : jitterBuffer(element) {}
  GstElement* const jitterBuffer;
  // The input's streaming thread only.
  std::optional<guint16> newest;
  bool guessing = false;
  NextPacketWait nextPacket;
  std::optional<std::chrono::milliseconds> wait;  // the rtx-delay given, none: the buffer's own
  // Also on the jitter buffer's timer thread, which asks for the packets.
  std::mutex mutex;
  RepairRoundTrip roundTrip;  // mutex
};

// The element's running time by its clock; none before it has one.
std::optional<std::chrono::nanoseconds> runningTime(GstElement* element) {
  GstClock* clock = gst_element_get_clock(element);
  if (!clock) return std::nullopt;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return std::nullopt;
  return std::chrono::nanoseconds(now - base);
}
}  // namespace

void RepairRoundTrip::asked(guint16 sequence, std::chrono::nanoseconds at) {
  std::erase_if(waiting_, [at](const Request& request) { return at - request.at > kForgotten; });
  const auto known = std::find_if(waiting_.begin(), waiting_.end(),
                                  [sequence](const Request& request) { return request.sequence == sequence; });
  if (known != waiting_.end()) {
    ++known->count;
  } else {
    waiting_.push_back({sequence, at, 1});
  }
}

bool RepairRoundTrip::repaired(guint16 sequence, std::chrono::nanoseconds at) {
  const auto request = std::find_if(waiting_.begin(), waiting_.end(),
                                    [sequence](const Request& waiting) { return waiting.sequence == sequence; });
  if (request == waiting_.end()) return false;
  const auto sample = at - request->at;
  const bool answered = request->count == 1;
  waiting_.erase(request);
  // Asked more than once, the repair may answer any of the requests.
  if (!answered || sample.count() < 0) return false;
  samples_[next_] = sample;
  next_ = (next_ + 1) % samples_.size();
  count_ = std::min(count_ + 1, samples_.size());
  const auto shortest = *std::min_element(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count_));
  return std::exchange(shortest_, shortest) != shortest;
}

std::optional<std::chrono::milliseconds> RepairRoundTrip::retryAfter() const {
  if (!shortest_) return std::nullopt;
  const auto margin = std::max<std::chrono::nanoseconds>(*shortest_ / 4, kMinMargin);
  return std::chrono::ceil<std::chrono::milliseconds>(*shortest_ + margin);
}

std::optional<std::chrono::milliseconds> NextPacketWait::arrived(std::chrono::nanoseconds at, guint32 timestamp,
                                                                  bool endsFrame) {
  if (timestamp_ != timestamp) {
    if (timestamp_) ticks_ += static_cast<std::int32_t>(timestamp - *timestamp_);
    timestamp_ = timestamp;
    constexpr std::int64_t kVideoClockRate = 90'000;
    // Nanoseconds per tick as 100'000 / 9: the product stays in range for
    // 3,000 years of stream, where one by 10^9 left it after 28 hours.
    static_assert(std::int64_t{1'000'000'000} * 9 == kVideoClockRate * 100'000);
    const auto transit = at - std::chrono::nanoseconds(ticks_ * 100'000 / 9);
    while (!transits_.empty() && transits_.back().second >= transit) transits_.pop_back();
    transits_.emplace_back(at, transit);
    while (transits_.front().first < at - kTransitSpan) transits_.pop_front();
    frameStartedAt_ = at;
    frameLate_ = transit - transits_.front().second;
  }
  if (endsFrame) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(at - frameStartedAt_ + frameLate_) + kMargin;
}

void VideoReceivePath::askForLostPacketsPromptly(GstElement* jitterBuffer) {
  g_object_set(jitterBuffer, "rtx-next-seqnum", FALSE, "rtx-delay-reorder", 1, nullptr);
  GstPad* input = gst_element_get_static_pad(jitterBuffer, "sink");
  if (!input) return;
  auto* watch = new JitterBufferWatch(jitterBuffer);
  gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_BUFFER, &VideoReceivePath::onJitterBufferInput, watch,
                    [](gpointer data) { delete static_cast<JitterBufferWatch*>(data); });
  gst_pad_add_probe(input, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &VideoReceivePath::onRepairRequest, watch, nullptr);
  gst_object_unref(input);
}

void VideoReceivePath::reportPromptly(GObject* internalSession) {
  g_object_set(internalSession, "rtcp-rr-bandwidth", kReceiverReportBandwidth, "rtcp-rs-bandwidth",
               kReceiverReportBandwidth, nullptr);
  // A GStreamer without the setting sends at each frame's end.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(internalSession), "twcc-feedback-interval")) return;
  g_object_set(internalSession, "twcc-feedback-interval",
               static_cast<guint64>(std::chrono::nanoseconds(kTransportFeedbackInterval).count()), nullptr);
}

GstPadProbeReturn VideoReceivePath::onRepairRequest(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<JitterBufferWatch*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  const GstStructure* request = event ? gst_event_get_structure(event) : nullptr;
  guint sequence = 0;
  if (!request || !gst_structure_has_name(request, "GstRTPRetransmissionRequest") ||
      !gst_structure_get_uint(request, "seqnum", &sequence)) {
    return GST_PAD_PROBE_OK;
  }
  const auto now = runningTime(watch->jitterBuffer);
  std::optional<std::chrono::milliseconds> roundTrip;
  {
    std::lock_guard lock(watch->mutex);
    if (now) watch->roundTrip.asked(static_cast<guint16>(sequence), *now);
    roundTrip = watch->roundTrip.shortest();
  }
  // The session keeps a request only as long as the repair could still come
  // in time by the round trip the request names: the jitter buffer's mean,
  // which the slow first repairs of a stream leave far too long for seconds.
  if (roundTrip) {
    event = gst_event_make_writable(event);
    gst_structure_set(gst_event_writable_structure(event), "avg-rtt", G_TYPE_UINT,
                      static_cast<guint>(roundTrip->count()), nullptr);
    GST_PAD_PROBE_INFO_DATA(info) = event;
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn VideoReceivePath::onJitterBufferInput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<JitterBufferWatch*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  const guint16 sequence = gst_rtp_buffer_get_seq(&rtp);
  const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  const bool endsFrame = gst_rtp_buffer_get_marker(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION)) {
    std::optional<std::chrono::milliseconds> retryAfter;
    if (const auto now = runningTime(watch->jitterBuffer)) {
      std::lock_guard lock(watch->mutex);
      if (watch->roundTrip.repaired(sequence, *now)) retryAfter = watch->roundTrip.retryAfter();
    }
    // Read by the jitter buffer as it next asks, on its own thread.
    if (retryAfter) {
      g_object_set(watch->jitterBuffer, "rtx-retry-timeout", static_cast<gint>(retryAfter->count()), nullptr);
    }
  }
  // A repair of an older packet says nothing about the next one.
  if (watch->newest && gst_rtp_buffer_compare_seqnum(*watch->newest, sequence) <= 0) return GST_PAD_PROBE_OK;
  watch->newest = sequence;
  // Both read by the jitter buffer as it takes this packet, just after.
  if (const auto now = runningTime(watch->jitterBuffer)) {
    const auto wait = watch->nextPacket.arrived(*now, timestamp, endsFrame);
    if (wait != watch->wait) {
      watch->wait = wait;
      g_object_set(watch->jitterBuffer, "rtx-delay", wait ? static_cast<gint>(wait->count()) : -1, nullptr);
    }
  }
  if (watch->guessing == !endsFrame) return GST_PAD_PROBE_OK;
  watch->guessing = !endsFrame;
  g_object_set(watch->jitterBuffer, "rtx-next-seqnum", watch->guessing ? TRUE : FALSE, nullptr);
  return GST_PAD_PROBE_OK;
}

GstFlowReturn VideoReceivePath::onSample(GstAppSink* sink, gpointer data) {
  auto* self = static_cast<VideoReceivePath*>(data);
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_OK;
  const auto started = monotonicNs();
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstVideoFrame mapped;
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) {
    const int width = GST_VIDEO_INFO_WIDTH(&info);
    const int height = GST_VIDEO_INFO_HEIGHT(&info);
    if (!self->pool_ || self->pool_->dimensions() != PixelDimensions{width, height}) {
      self->pool_ = PixelBufferPool::create({width, height}, PixelFormat::bgra);
    }
    std::shared_ptr<PixelBuffer> copy = self->pool_ ? self->pool_->makeBuffer() : nullptr;
    if (copy) {
      const auto* source = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, 0));
      const int sourceStride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, 0);
      for (int row = 0; row < height; ++row) {
        std::memcpy(copy->plane(0) + static_cast<std::size_t>(row) * copy->bytesPerRow(0),
                    source + static_cast<std::size_t>(row) * sourceStride, static_cast<std::size_t>(width) * 4);
      }
    }
    gst_video_frame_unmap(&mapped);
    const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    countFrame(self->counters_, width, height, key);
    self->counters_.totalProcessingSeconds.fetch_add(static_cast<double>(monotonicNs() - started) / 1e9);
    if (copy) {
      self->track_->deliver(RtcVideoFrame{.buffer = std::move(copy),
                                          .timeStampNs = static_cast<std::int64_t>(GST_BUFFER_PTS(buffer))});
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace tessaran::gst
