#include "webrtc/gst/gst_rtc_peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/unicode/unicode.h"
#include "webrtc/default_video_encoder_factory.h"
#include "webrtc/gst/gst_media.h"
#include "webrtc/gst/gst_stats.h"
#include "webrtc/webrtcbin_ice_servers.h"

namespace tessaran {
namespace gst {
namespace {

constexpr auto kPromiseDeadline = std::chrono::seconds(20);

void ensureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// GStreamer's SCTP elements share one SCTP stack (usrsctp): the first
// association starts it and the last one stops it. A stop that meets a
// socket not yet freed, or the stack's lock held by its timer thread, fails
// without a word, and the next association starts the stack again over the
// running one: its tables are lost and the timer thread before runs on with
// the new ones. Peers end in any order, so from the first peer on one
// association that is never used keeps the stack up for the process's life:
// an SCTP decoder in PAUSED, with an id webrtcbin never draws (it takes them
// from 0 to 65534).
void keepSctpStackUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    static GstElement* const decoder = gst_element_factory_make("sctpdec", nullptr);
    if (!decoder) return;
    gst_object_ref_sink(decoder);
    g_object_set(decoder, "sctp-association-id", 65535u, nullptr);
    gst_element_set_state(decoder, GST_STATE_PAUSED);
  });
}

struct ReceiveCodec {
  const char* name;
  int payloadType;
  const char* profileLevelId;  // H264 only
};
constexpr ReceiveCodec kReceiveCodecs[] = {
    {"H264", 102, "42e01f"}, {"H264", 104, "42001f"}, {"H264", 106, "640c1f"}, {"H265", 108, nullptr},
    {"VP8", 96, nullptr}};

// ---- Promises

// One webrtcbin promise as an awaitable: the reply is copied on webrtcbin's
// thread, then the waiting coroutine is woken on its own executor.
struct PromiseWait {
  explicit PromiseWait(asio::any_io_executor executor) : timer(std::move(executor)) {}
  std::mutex mutex;
  GstStructure* reply = nullptr;  // mutex
  bool replied = false;           // mutex
  asio::steady_timer timer;
  ~PromiseWait() {
    if (reply) gst_structure_free(reply);
  }
};

void onPromiseChanged(GstPromise* promise, gpointer data) {
  auto wait = *static_cast<std::shared_ptr<PromiseWait>*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  {
    std::lock_guard lock(wait->mutex);
    wait->reply = reply ? gst_structure_copy(reply) : nullptr;
    wait->replied = true;
  }
  // An expiry in the past also completes a wait that has not started yet.
  asio::post(wait->timer.get_executor(),
             [wait] { wait->timer.expires_at(asio::steady_timer::clock_type::time_point::min()); });
}

void deletePromiseWait(gpointer data) { delete static_cast<std::shared_ptr<PromiseWait>*>(data); }

// Runs `start` with a new promise and waits for its reply; RtcPeerError on the
// reply's error or when webrtcbin does not answer in time.
asio::awaitable<GstStructure*> awaitPromise(std::function<void(GstPromise*)> start) {
  auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<PromiseWait>(executor);
  wait->timer.expires_after(kPromiseDeadline);
  GstPromise* promise =
      gst_promise_new_with_change_func(&onPromiseChanged, new std::shared_ptr<PromiseWait>(wait), &deletePromiseWait);
  start(promise);
  gst_promise_unref(promise);
  co_await wait->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(wait->mutex);
  if (!wait->replied) throw RtcPeerError("The peer connection did not answer in time.");
  GstStructure* reply = std::exchange(wait->reply, nullptr);
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string message = error && error->message ? error->message : "The peer connection refused the request.";
    if (error) g_error_free(error);
    gst_structure_free(reply);
    throw RtcPeerError(message);
  }
  co_return reply;
}

GstWebRTCSessionDescription* makeDescription(const RtcSessionDescription& description) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(description.sdp.data()),
                                   static_cast<guint>(description.sdp.size()), message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    gst_sdp_message_free(message);
    throw RtcPeerError("The session description could not be parsed.");
  }
  GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
  switch (description.type) {
    case RtcSdpType::offer:
      type = GST_WEBRTC_SDP_TYPE_OFFER;
      break;
    case RtcSdpType::prAnswer:
      type = GST_WEBRTC_SDP_TYPE_PRANSWER;
      break;
    case RtcSdpType::answer:
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
      break;
    case RtcSdpType::rollback:
      type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
      break;
  }
  return gst_webrtc_session_description_new(type, message);
}

std::vector<std::string> hostAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto host = ntohl(address->sin_addr.s_addr);
      if ((host >> 16) == 0xA9FE) continue;  // 169.254/16, link-local
      inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&address->sin6_addr)) continue;
      inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    addresses.emplace_back(text);
  }
  freeifaddrs(list);
  return addresses;
}

// ---- Data channel

class GstRtcDataChannel : public RtcDataChannel, public std::enable_shared_from_this<GstRtcDataChannel> {
 public:
  static std::shared_ptr<GstRtcDataChannel> wrap(GstWebRTCDataChannel* channel, asio::any_io_executor executor) {
    auto wrapped = std::shared_ptr<GstRtcDataChannel>(new GstRtcDataChannel(channel, std::move(executor)));
    wrapped->connect();
    return wrapped;
  }
  ~GstRtcDataChannel() override {
    for (auto id : handlers_) g_signal_handler_disconnect(channel_, id);
    gst_object_unref(channel_);
  }

  std::string label() const override { return label_; }
  RtcDataChannelState readyState() const override {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return mapState(state);
  }
  bool sendData(std::span<const std::uint8_t> bytes, bool isBinary) override {
    if (readyState() != RtcDataChannelState::open) return false;
    GError* error = nullptr;
    gboolean sent;
    if (isBinary) {
      GBytes* data = g_bytes_new(bytes.data(), bytes.size());
      sent = gst_webrtc_data_channel_send_data_full(channel_, data, &error);
      g_bytes_unref(data);
    } else {
      std::string text(bytes.begin(), bytes.end());
      sent = gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error);
    }
    if (error) g_error_free(error);
    return sent;
  }
  std::uint64_t bufferedAmount() const override {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return amount;
  }
  void setObserver(Observer observer) override {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  void close() override { gst_webrtc_data_channel_close(channel_); }

 private:
  GstRtcDataChannel(GstWebRTCDataChannel* channel, asio::any_io_executor executor)
      : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))), executor_(std::move(executor)) {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    label_ = label ? label : "";
    g_free(label);
  }

  static RtcDataChannelState mapState(GstWebRTCDataChannelState state) {
    switch (state) {
      case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return RtcDataChannelState::open;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return RtcDataChannelState::closing;
      case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return RtcDataChannelState::closed;
      default:
        return RtcDataChannelState::connecting;
    }
  }

  using Weak = std::weak_ptr<GstRtcDataChannel>;
  static void deleteWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

  void connect() {
    handlers_.push_back(g_signal_connect_data(channel_, "notify::ready-state", G_CALLBACK(&onStateNotify),
                                              new Weak(weak_from_this()), &deleteWeak, GConnectFlags{}));
    handlers_.push_back(g_signal_connect_data(channel_, "on-message-data", G_CALLBACK(&onData),
                                              new Weak(weak_from_this()), &deleteWeak, GConnectFlags{}));
    handlers_.push_back(g_signal_connect_data(channel_, "on-message-string", G_CALLBACK(&onString),
                                              new Weak(weak_from_this()), &deleteWeak, GConnectFlags{}));
  }

  // Framework thread: read, then post.
  static void onStateNotify(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    post(*static_cast<Weak*>(data), [mapped = mapState(state)](GstRtcDataChannel& self, const Observer& observer) {
      if (observer.onStateChange) observer.onStateChange(self.label_, mapped);
    });
  }
  static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    gsize size = 0;
    const auto* pointer = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::vector<std::uint8_t> copy(pointer, pointer + size);
    post(*static_cast<Weak*>(data), [copy = std::move(copy)](GstRtcDataChannel& self, const Observer& observer) {
      if (observer.onMessage) observer.onMessage(self.label_, copy, true);
    });
  }
  static void onString(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    std::string copy = text ? text : "";
    post(*static_cast<Weak*>(data), [copy = std::move(copy)](GstRtcDataChannel& self, const Observer& observer) {
      if (observer.onMessage) observer.onMessage(self.label_, std::vector<std::uint8_t>(copy.begin(), copy.end()), false);
    });
  }
  template <class Step>
  static void post(const Weak& weak, Step step) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->executor_, [weak, step = std::move(step)] {
      auto channel = weak.lock();
      if (!channel) return;
      Observer observer;
      {
        std::lock_guard lock(channel->mutex_);
        observer = channel->observer_;
      }
      step(*channel, observer);
    });
  }

  GstWebRTCDataChannel* channel_;
  const asio::any_io_executor executor_;
  std::string label_;
  std::vector<gulong> handlers_;
  std::mutex mutex_;
  Observer observer_;  // mutex_
};

// ---- Sender and transceiver

// Handed out to callers that may keep it past the peer's close (the session
// manager sets parameters on it): it holds its own reference to the
// transceiver, which the peer's pipeline releases when it is torn down.
class GstRtcRtpSender : public RtcRtpSender {
 public:
  explicit GstRtcRtpSender(std::string senderId) : senderId_(std::move(senderId)) {}
  ~GstRtcRtpSender() override {
    if (transceiver_) gst_object_unref(transceiver_);
  }
  GstRtcRtpSender(const GstRtcRtpSender&) = delete;
  GstRtcRtpSender& operator=(const GstRtcRtpSender&) = delete;
  std::string senderId() const override { return senderId_; }
  RtcRtpParameters parameters() const override {
    std::lock_guard lock(mutex_);
    return parameters_;
  }
  bool setParameters(const RtcRtpParameters& parameters) override {
    std::shared_ptr<VideoSendPath> path;
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    {
      std::lock_guard lock(mutex_);
      parameters_ = parameters;
      path = path_.lock();
      // Used outside the lock: a transceiver set meanwhile must not release it.
      if (transceiver_) transceiver = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver_));
    }
    if (path) path->applyParameters(parameters);
    // The network priority marks the packets (DSCP).
    if (transceiver && !parameters.encodings.empty()) {
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(transceiver, "sender", &sender, nullptr);
      if (sender) {
        const int priority = std::clamp(parameters.encodings.front().networkPriority + 1, 1, 4);
        gst_webrtc_rtp_sender_set_priority(sender, static_cast<GstWebRTCPriorityType>(priority));
        gst_object_unref(sender);
      }
    }
    if (transceiver) gst_object_unref(transceiver);
    return true;
  }
  void attach(std::shared_ptr<VideoSendPath> path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    path->applyParameters(parameters_);
  }
  void setTransceiver(GstWebRTCRTPTransceiver* transceiver) {
    if (transceiver) gst_object_ref(transceiver);
    GstWebRTCRTPTransceiver* previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(transceiver_, transceiver);
    }
    if (previous) gst_object_unref(previous);
  }

 private:
  const std::string senderId_;
  mutable std::mutex mutex_;
  RtcRtpParameters parameters_{.encodings = {RtcEncodingParameters{}}};
  std::weak_ptr<VideoSendPath> path_;
  GstWebRTCRTPTransceiver* transceiver_ = nullptr;  // mutex_, a reference of its own
};

constexpr const char* kTransportCcUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr const char* kTransportCcExtmapField = "extmap-3";

// The id the media section gives the transport-wide sequence extension.
std::optional<int> transportCcExtensionId(const GstSDPMedia* media) {
  for (guint index = 0; index < gst_sdp_media_attributes_len(media); ++index) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, index);
    if (!attribute->key || std::string_view(attribute->key) != "extmap" || !attribute->value) continue;
    const std::string_view value = attribute->value;
    const auto space = value.find(' ');
    if (space == std::string_view::npos || value.substr(space + 1) != kTransportCcUri) continue;
    int id = 0;
    const auto idText = value.substr(0, space);
    auto [end, error] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // "3/sendrecv": the direction after the slash is not looked at.
    if (error == std::errc() && id >= 1 && id <= 14) return id;
  }
  return std::nullopt;
}

// `transportWide`: a receiving line offers transport-wide sequence numbers and feedback.
GstCaps* capsFor(const std::vector<RtcCodecCapability>& codecs, bool withPayloadTypes, bool transportWide = true) {
  GstCaps* caps = gst_caps_new_empty();
  for (const auto& codec : codecs) {
    const auto name = unicode::asciiUppercased(codec.name);
    if (name != "H264" && name != "H265" && name != "VP8") continue;  // rtx follows from NACK
    GstStructure* structure = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                                G_TYPE_STRING, name.c_str(), "clock-rate", G_TYPE_INT, 90000, nullptr);
    if (withPayloadTypes) {
      // Offered with every codec: transport-wide sequence numbers and feedback
      // on them, so that the sender can estimate the path (as phones offer).
      if (transportWide) {
        gst_structure_set(structure, kTransportCcExtmapField, G_TYPE_STRING, kTransportCcUri, "rtcp-fb-transport-cc",
                          G_TYPE_BOOLEAN, TRUE, nullptr);
      }
      if (codec.preferredPayloadType) {
        gst_structure_set(structure, "payload", G_TYPE_INT, static_cast<int>(*codec.preferredPayloadType), nullptr);
      }
      for (const auto& [key, value] : codec.parameters) {
        gst_structure_set(structure, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
      }
    }
    gst_caps_append_structure(caps, structure);
  }
  return caps;
}

// A sending line's SSRC, chosen before any answer: webrtcbin names the
// primary of the line's retransmission group (a=ssrc-group:FID) from the
// line's codec preferences as it writes the answer, long before the first
// packet would tell it (0 without one), and maps retransmissions by it.
guint chooseSendSsrc() {
  guint ssrc = 0;
  while (ssrc == 0) ssrc = g_random_int();
  return ssrc;
}

class GstRtcRtpTransceiver : public RtcRtpTransceiver {
 public:
  // `sendSsrc`: the sending line's SSRC (0 for a receiving line).
  // `transportWide`: a receiving line offers transport-wide feedback.
  GstRtcRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, std::shared_ptr<GstRtcRtpSender> sender, bool answering,
                       guint sendSsrc = 0, bool transportWide = true)
      : transceiver_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver))),
        sender_(std::move(sender)),
        answering_(answering),
        sendSsrc_(sendSsrc),
        transportWide_(transportWide) {}
  ~GstRtcRtpTransceiver() override { gst_object_unref(transceiver_); }
  std::shared_ptr<RtcRtpSender> sender() override { return sender_; }
  bool setCodecPreferences(const std::vector<RtcCodecCapability>& codecs) override {
    // An answer intersects the offer with these caps: without payload types
    // and format parameters they can only narrow the codecs, never empty a
    // matching line.
    GstCaps* caps = capsFor(codecs, !answering_, transportWide_);
    if (gst_caps_is_empty(caps)) {
      gst_caps_unref(caps);
      return false;
    }
    if (sendSsrc_ != 0) gst_caps_set_simple(caps, "ssrc", G_TYPE_UINT, sendSsrc_, nullptr);
    g_object_set(transceiver_, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
    return true;
  }
  GstWebRTCRTPTransceiver* native() const { return transceiver_; }
  const std::shared_ptr<GstRtcRtpSender>& gstSender() const { return sender_; }
  guint sendSsrc() const { return sendSsrc_; }

 private:
  GstWebRTCRTPTransceiver* transceiver_;
  std::shared_ptr<GstRtcRtpSender> sender_;
  const bool answering_;
  const guint sendSsrc_;
  const bool transportWide_;
};

// ---- Peer

// How long a closed peer's pipeline waits for the other side to close the
// data channels, and for the video's end of stream to leave; a viewer that
// is gone never answers.
constexpr auto kChannelCloseDeadline = std::chrono::seconds(2);
constexpr auto kChannelClosePoll = std::chrono::milliseconds(10);
// Going down to NULL completes within gst_element_set_state(); the check
// after it waits this long at most.
constexpr GstClockTime kStopBound = 5 * GST_SECOND;

// Every data channel webrtcbin makes, ours and the ones the viewer opens,
// held from the moment it is made until the pipeline is down.
//
// webrtcbin makes a channel the viewer opens on the SCTP decoder's thread,
// announces it ("on-data-channel") only once it is open, on its own thread,
// maybe after the peer has closed and stopped listening, and drops its own
// reference as soon as the channel has closed. The channel's source (an
// appsrc inside webrtcbin) streams on all the same, and the pad probe on it
// reaches the channel through a pointer that holds nothing: a channel freed
// then is a crash on that thread. So the reference is taken in
// "prepare-data-channel", which webrtcbin emits for each channel as it makes
// it, before anything of the channel runs.
class DataChannelKeeper {
 public:
  DataChannelKeeper() = default;
  DataChannelKeeper(const DataChannelKeeper&) = delete;
  DataChannelKeeper& operator=(const DataChannelKeeper&) = delete;
  ~DataChannelKeeper() { release(); }

  // Keeps what `webrtc` makes for the rest of its life: the handler stays
  // connected, and its hold on the keeper goes with webrtcbin.
  static void watch(GstElement* webrtc, const std::shared_ptr<DataChannelKeeper>& keeper) {
    g_signal_connect_data(webrtc, "prepare-data-channel", G_CALLBACK(&onPrepare),
                          new std::shared_ptr<DataChannelKeeper>(keeper), &deleteHold, GConnectFlags{});
  }

  // The channels made so far, each valid until release().
  std::vector<GstWebRTCDataChannel*> channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
  }

  // Only once the pipeline is at NULL: no streaming thread runs any more.
  void release() {
    std::vector<GstWebRTCDataChannel*> released;
    {
      std::lock_guard lock(mutex_);
      released = std::exchange(channels_, {});
    }
    for (auto* channel : released) gst_object_unref(channel);
  }

 private:
  // On whichever thread makes the channel (the SCTP decoder's for the
  // viewer's), with webrtcbin's channel lock held: it only takes a reference.
  static void onPrepare(GstElement*, GstWebRTCDataChannel* channel, gboolean /*local*/, gpointer data) {
    gst_object_ref(channel);
    auto& keeper = **static_cast<std::shared_ptr<DataChannelKeeper>*>(data);
    std::lock_guard lock(keeper.mutex_);
    keeper.channels_.push_back(channel);
  }
  static void deleteHold(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DataChannelKeeper>*>(data); }

  mutable std::mutex mutex_;
  std::vector<GstWebRTCDataChannel*> channels_;  // mutex_, each holds a reference
};

// What a closed peer leaves behind: the pipeline with webrtcbin, the media
// paths linked into it and its data channels. Released by finish(), at the
// latest when destroyed.
//
// A peer comes down in this order:
//  1. close(): the encoder's thread ends, webrtcbin's signals to the peer are
//     cut, and what the peer held moves here.
//  2. Each open data channel is closed, also one the viewer opens meanwhile:
//     that is how the viewer learns the connection ends. The pipeline stays
//     up until the viewer has closed its ends too and the video's end of
//     stream has left (quiet()), or the deadline passes.
//  3. finish(): the pipeline goes to NULL, and gst_element_get_state()
//     confirms it. Every streaming thread in it has stopped (the channels'
//     sources, the SCTP decoder, ICE, the send path) and webrtcbin's own
//     thread has ended.
//  4. Only now are the media paths, the transceivers and every data channel
//     released: the keeper's reference may be a channel's last.
//  5. webrtcbin and the pipeline are let go last.
// Should the pipeline not reach NULL, it stays held with every data channel:
// a thread may still reach them.
struct PipelineTeardown {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::shared_ptr<VideoSendPath> sendPath;
  std::vector<std::shared_ptr<VideoReceivePath>> receivePaths;
  std::vector<std::shared_ptr<GstRtcRtpTransceiver>> transceivers;
  std::shared_ptr<DataChannelKeeper> channels;

  PipelineTeardown() = default;
  PipelineTeardown(const PipelineTeardown&) = delete;
  PipelineTeardown& operator=(const PipelineTeardown&) = delete;
  ~PipelineTeardown() { finish(); }

  static GstWebRTCDataChannelState stateOf(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    return state;
  }

  // Starts closing every open channel. A channel that is already closing
  // (its owner closed it) is left to finish; one still opening is closed
  // once it is open.
  void closeChannels() {
    if (!channels) return;
    for (auto* channel : channels->channels()) {
      if (stateOf(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) gst_webrtc_data_channel_close(channel);
    }
  }

  bool channelsClosed() const {
    if (!channels) return true;
    const auto made = channels->channels();
    return std::none_of(made.begin(), made.end(), [](GstWebRTCDataChannel* channel) {
      const auto state = stateOf(channel);
      return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING;
    });
  }

  // The pipeline goes to NULL sinks first: webrtcbin would be going down
  // while the send path's streaming thread still pushes into it, and a
  // late frame's caps make webrtcbin link that input meanwhile. So the
  // state changes once the path's end of stream has gone through.
  bool quiet() const { return channelsClosed() && (!sendPath || sendPath->streamEnded()); }

  // A receive path a streaming thread made after close, for a pad that
  // appeared meanwhile: kept until the pipeline is down, since its elements
  // may call back into it until then. Once torn down nothing streams any
  // more: the caller releases it.
  bool adopt(std::shared_ptr<VideoReceivePath>& path) {
    std::lock_guard lock(lateMutex);
    if (finished) return false;
    lateReceivePaths.push_back(std::move(path));
    return true;
  }

  void finish() {
    if (pipeline && !stop(pipeline)) return;
    std::vector<std::shared_ptr<VideoReceivePath>> lateReceived;
    {
      std::lock_guard lock(lateMutex);
      finished = true;
      lateReceived = std::move(lateReceivePaths);
    }
    lateReceived.clear();
    sendPath.reset();
    receivePaths.clear();
    transceivers.clear();
    if (channels) channels->release();
    channels.reset();
    if (webrtc) gst_object_unref(std::exchange(webrtc, nullptr));
    if (pipeline) gst_object_unref(std::exchange(pipeline, nullptr));
  }

 private:
  // Whether the pipeline is at NULL, with no state change pending.
  static bool stop(GstElement* pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    GstState state = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    return gst_element_get_state(pipeline, &state, &pending, kStopBound) == GST_STATE_CHANGE_SUCCESS &&
           state == GST_STATE_NULL && pending == GST_STATE_VOID_PENDING;
  }

  std::mutex lateMutex;
  bool finished = false;                                            // lateMutex
  std::vector<std::shared_ptr<VideoReceivePath>> lateReceivePaths;  // lateMutex
};

// Closes the open channels, then checks every few milliseconds on the peer's
// executor until the channels are closed and the video has ended, or the
// deadline passes, then tears the pipeline down. A channel the viewer opens
// meanwhile is closed at the next check. A wait cut short (its executor shut
// down) tears it down as it is destroyed.
void awaitQuiet(std::shared_ptr<PipelineTeardown> teardown, std::shared_ptr<asio::steady_timer> timer,
                std::chrono::steady_clock::time_point deadline) {
  teardown->closeChannels();
  if (teardown->quiet() || std::chrono::steady_clock::now() >= deadline) {
    teardown->finish();
    return;
  }
  timer->expires_after(kChannelClosePoll);
  auto* waiting = timer.get();
  waiting->async_wait([teardown = std::move(teardown), timer = std::move(timer), deadline](std::error_code) mutable {
    awaitQuiet(std::move(teardown), std::move(timer), deadline);
  });
}

struct Negotiated {
  std::vector<std::string> mids;  // by m-line
};

class GstRtcPeer : public RtcPeer, public std::enable_shared_from_this<GstRtcPeer> {
 public:
  static std::shared_ptr<GstRtcPeer> create(const RtcPeerConfiguration& configuration, Events events,
                                            asio::any_io_executor executor,
                                            std::shared_ptr<IVideoEncoderFactory> encoderFactory,
                                            std::vector<RtcCodecCapability> receiveCapabilities,
                                            bool offerTransportWide, bool promptReports) {
    auto peer = std::shared_ptr<GstRtcPeer>(new GstRtcPeer(std::move(events), std::move(executor),
                                                           std::move(encoderFactory), std::move(receiveCapabilities),
                                                           offerTransportWide, promptReports));
    if (!peer->build(configuration)) return nullptr;
    return peer;
  }
  ~GstRtcPeer() override { close(); }

  asio::awaitable<RtcSessionDescription> createOffer(RtcMediaConstraints constraints) override {
    auto self = shared_from_this();
    auto reply = co_await createDescription("create-offer", "offer", constraints);
    co_return reply;
  }
  asio::awaitable<RtcSessionDescription> createAnswer(RtcMediaConstraints constraints) override {
    auto self = shared_from_this();
    auto reply = co_await createDescription("create-answer", "answer", constraints);
    reply.sdp = withOfferedTransportCc(reply.sdp);
    co_return reply;
  }

  asio::awaitable<void> setLocalDescription(RtcSessionDescription description) override {
    auto self = shared_from_this();
    co_await setDescription("set-local-description", description);
    rememberMids(description.sdp);
    if (description.type == RtcSdpType::answer) startSending(description.sdp);
  }
  asio::awaitable<void> setRemoteDescription(RtcSessionDescription description) override {
    auto self = shared_from_this();
    co_await setDescription("set-remote-description", description);
    if (description.type == RtcSdpType::offer) {
      std::lock_guard lock(mutex_);
      offeredTransportCc_ = transportCcExtensionIds(description.sdp);
    }
    if (description.type == RtcSdpType::answer) startSending(description.sdp);
  }

  asio::awaitable<void> addIceCandidate(RtcIceCandidate candidate) override {
    std::string line = candidate.sdp;
    if (line.starts_with("a=")) line.erase(0, 2);
    // webrtcbin 1.22 answers nothing for a candidate: what it cannot take is refused here.
    if (!line.empty() && !line.starts_with("candidate:")) throw RtcPeerError("The candidate is not a candidate line.");
    if (candidate.sdpMLineIndex < 0) throw RtcPeerError("The candidate's media line index is out of range.");
    if (closed_) throw RtcPeerError("The peer connection is closed.");
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(candidate.sdpMLineIndex), line.c_str());
    co_return;
  }

  asio::awaitable<RtcStatsReport> statistics() override {
    auto self = shared_from_this();
    if (closed_) co_return RtcStatsReport{};
    GstElement* webrtc = webrtc_;
    // GCC12-COAWAIT: the lambda would be created inside the co_await expression.
    std::function<void(GstPromise*)> start = [webrtc](GstPromise* promise) {
      g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    };
    auto waiting = awaitPromise(std::move(start));
    GstStructure* reply = nullptr;
    try {
      reply = co_await std::move(waiting);
    } catch (const RtcPeerError&) {
      co_return RtcStatsReport{};
    }
    MediaFigures figures = mediaFigures();
    auto report = statsReport(reply, figures);
    if (reply) gst_structure_free(reply);
    co_return report;
  }

  std::shared_ptr<RtcRtpSender> addTrack(std::shared_ptr<RtcVideoTrack> track,
                                         std::vector<std::string> /*streamIds*/) override {
    auto local = std::dynamic_pointer_cast<LocalVideoTrack>(track);
    if (!local || closed_) return nullptr;
    // The send-only transceiver goes in before any offer or answer, with no
    // payload type: webrtcbin then answers the viewer's line with it.
    const guint ssrc = chooseSendSsrc();
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "ssrc", G_TYPE_UINT, ssrc,
                                        nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, caps,
                          &transceiver);
    gst_caps_unref(caps);
    if (!transceiver) return nullptr;
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    auto sender = std::make_shared<GstRtcRtpSender>("video-sender-" + std::to_string(transceivers_.size()));
    sender->setTransceiver(transceiver);
    auto wrapped = std::make_shared<GstRtcRtpTransceiver>(transceiver, sender, true, ssrc);
    gst_object_unref(transceiver);
    transceivers_.push_back(wrapped);
    sendTrack_ = local;
    sendTransceiver_ = wrapped;
    return sender;
  }

  std::shared_ptr<RtcRtpTransceiver> addVideoTransceiver() override {
    if (closed_) return nullptr;
    GstCaps* caps = capsFor(receiveCapabilities_, true, offerTransportWide_);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                          &transceiver);
    gst_caps_unref(caps);
    if (!transceiver) return nullptr;
    g_object_set(transceiver, "do-nack", TRUE, nullptr);
    auto wrapped = std::make_shared<GstRtcRtpTransceiver>(
        transceiver, std::make_shared<GstRtcRtpSender>("video-receiver-" + std::to_string(transceivers_.size())),
        false, 0, offerTransportWide_);
    gst_object_unref(transceiver);
    transceivers_.push_back(wrapped);
    return wrapped;
  }

  std::vector<std::shared_ptr<RtcRtpTransceiver>> transceivers() override {
    return {transceivers_.begin(), transceivers_.end()};
  }

  std::shared_ptr<RtcDataChannel> createDataChannel(const std::string& label, const RtcDataChannelInit& init) override {
    if (closed_) return nullptr;
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered, nullptr);
    if (init.maxRetransmits) gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (!channel) return nullptr;
    auto wrapped = GstRtcDataChannel::wrap(channel, executor_);
    gst_object_unref(channel);  // the wrapper and the keeper hold their own
    return wrapped;
  }

  bool setBweBitrates(std::optional<std::int64_t> minBitrateBps, std::optional<std::int64_t> currentBitrateBps,
                      std::optional<std::int64_t> maxBitrateBps) override {
    // webrtcbin 1.22 has no bandwidth estimator: the send path has ours. Its
    // ceiling is the highest maximum given: the sender's limit follows the
    // estimate down, and the estimate must not follow the limit.
    std::shared_ptr<VideoSendPath> path;
    {
      std::lock_guard lock(mutex_);
      BandwidthBounds bounds = bweBounds_.value_or(BandwidthBounds{.minBps = 150'000, .startBps = 2'500'000, .maxBps = 0});
      if (minBitrateBps) bounds.minBps = *minBitrateBps;
      if (currentBitrateBps) bounds.startBps = *currentBitrateBps;
      if (maxBitrateBps) bounds.maxBps = std::max(bounds.maxBps, *maxBitrateBps);
      if (bounds.maxBps <= 0) bounds.maxBps = std::max(bounds.startBps, bounds.minBps);
      bweBounds_ = bounds;
      path = sendPath_;
    }
    if (path) path->setBandwidthBounds(*bweBounds_);
    return true;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // The encoder's thread ends here; nothing is sent on the track after close.
    if (sendPath_) sendPath_->stop();
    if (webrtc_) {
      for (auto id : handlers_) g_signal_handler_disconnect(webrtc_, id);
    }
    handlers_.clear();
    auto teardown = std::make_shared<PipelineTeardown>();
    teardown->pipeline = std::exchange(pipeline_, nullptr);
    teardown->webrtc = std::exchange(webrtc_, nullptr);
    teardown->sendPath = std::move(sendPath_);
    teardown->transceivers = std::move(transceivers_);
    sendTransceiver_.reset();
    {
      std::lock_guard lock(mutex_);
      teardown->receivePaths = std::move(receivePaths_);
      teardown_ = teardown;  // takes what streaming threads still make
    }
    teardown->channels = channels_;
    // The viewer learns that the connection ends from its data channels:
    // each one still open is closed, and the pipeline stays up until the
    // other side has closed its end too (or the deadline passes). With
    // nothing to wait for it is torn down now.
    auto timer = std::make_shared<asio::steady_timer>(executor_);
    awaitQuiet(std::move(teardown), std::move(timer), std::chrono::steady_clock::now() + kChannelCloseDeadline);
  }

 private:
  GstRtcPeer(Events events, asio::any_io_executor executor, std::shared_ptr<IVideoEncoderFactory> encoderFactory,
             std::vector<RtcCodecCapability> receiveCapabilities, bool offerTransportWide, bool promptReports)
      : events_(std::move(events)),
        executor_(std::move(executor)),
        encoderFactory_(std::move(encoderFactory)),
        receiveCapabilities_(std::move(receiveCapabilities)),
        offerTransportWide_(offerTransportWide),
        promptReports_(promptReports) {}

  using Weak = std::weak_ptr<GstRtcPeer>;
  static void deleteWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

  bool build(const RtcPeerConfiguration& configuration) {
    keepSctpStackUp();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) return false;
    gst_object_ref_sink(webrtc_);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // Nothing reads the bus: messages are dropped instead of piling up. A
    // handler that drops a message owns it, and each message holds its
    // source element: one left unreleased would keep the pipeline, webrtcbin
    // and its ICE agent (sockets, threads) alive after close.
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(
        bus,
        [](GstBus*, GstMessage* message, gpointer) {
          gst_message_unref(message);
          return GST_BUS_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(bus);

    // Max bundle; RTCP multiplexed is all webrtcbin does.
    if (configuration.defaults.bundlePolicy == 2) {
      g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    }
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      if (configuration.defaults.tcpCandidatePolicy == 1) g_object_set(ice, "ice-tcp", FALSE, nullptr);
      NiceAgent* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        const auto addresses =
            configuration.iceLocalAddresses.empty() ? hostAddresses() : configuration.iceLocalAddresses;
        for (const auto& text : addresses) {
          NiceAddress address;
          nice_address_init(&address);
          if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(agent, &address);
        }
        g_object_unref(agent);
      }
      g_object_unref(ice);
    }
    bool stunSet = false;
    for (const auto& server : configuration.iceServers) {
      for (const auto& url : server.urls) {
        auto converted = webrtcbinIceServerURL(url, server);
        if (!converted) continue;
        if (converted->starts_with("stun://")) {
          if (!stunSet) g_object_set(webrtc_, "stun-server", converted->c_str(), nullptr);
          stunSet = true;
        } else {
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc_, "add-turn-server", converted->c_str(), &added);
        }
      }
    }

    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      // RTCP reports every 250 ms instead of rtpbin's 5 s, so loss and round
      // trips show in the statistics soon; set on each RTP session as it appears.
      if (configuration.defaults.rtcpVideoReportIntervalMs > 0 && promptReports_) {
        // The handler owns its copy: the pipeline may outlive the peer (see close()).
        auto* interval =
            new guint64(static_cast<guint64>(configuration.defaults.rtcpVideoReportIntervalMs) * GST_MSECOND);
        g_signal_connect_data(
            rtpbin, "on-new-ssrc", G_CALLBACK(&onNewSsrc), interval,
            [](gpointer data, GClosure*) { delete static_cast<guint64*>(data); }, GConnectFlags{});
      }
      g_signal_connect(rtpbin, "new-jitterbuffer", G_CALLBACK(&onNewJitterBuffer),
                       GINT_TO_POINTER(promptReports_ ? 1 : 0));
      gst_object_unref(rtpbin);
    }
    connect("on-ice-candidate", G_CALLBACK(&onIceCandidate));
    connect("notify::connection-state", G_CALLBACK(&onConnectionState));
    DataChannelKeeper::watch(webrtc_, channels_);
    connect("on-data-channel", G_CALLBACK(&onDataChannel));
    connect("pad-added", G_CALLBACK(&onPadAdded));
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  void connect(const char* signal, GCallback callback) {
    handlers_.push_back(
        g_signal_connect_data(webrtc_, signal, callback, new Weak(weak_from_this()), &deleteWeak, GConnectFlags{}));
  }

  // The peer as a framework thread holds it for one callback. The owner may
  // let go meanwhile: the last reference is then this one, and the peer must
  // not end here, on a thread of the pipeline its close() takes down, so it
  // is released on its executor.
  class Held {
   public:
    explicit Held(gpointer data) : peer_(static_cast<Weak*>(data)->lock()) {}
    ~Held() {
      if (!peer_) return;
      auto executor = peer_->executor_;
      asio::post(executor, [peer = std::move(peer_)] {});
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    GstRtcPeer* operator->() const { return peer_.get(); }
    bool open() const { return peer_ && !peer_->closed_; }

   private:
    std::shared_ptr<GstRtcPeer> peer_;
  };

  template <class Step>
  static void postToPeer(gpointer data, Step step) {
    Held self(data);
    if (!self.open()) return;
    asio::post(self->executor_, [weak = *static_cast<Weak*>(data), step = std::move(step)]() mutable {
      auto peer = weak.lock();
      if (!peer || peer->closed_) return;
      step(*peer);
    });
  }

  static void onNewSsrc(GstElement* rtpbin, guint session, guint /*ssrc*/, gpointer interval) {
    lowerReportInterval(rtpbin, session, *static_cast<const guint64*>(interval));
  }

  // How a receiving session asks for lost packets.
  //
  // The jitter buffer can guess when the next packet is due and ask for it
  // when it is late; after a frame's last packet that guess does not hold
  // (the next frame comes when the screen and the encoder give it, paced and
  // queued behind the frame before on a slow link), and it asked again and
  // again for packets still on their way: ten requests for each packet
  // really lost, whose retransmissions took the link's room. So it guesses
  // within a frame only, and a packet lost elsewhere is asked for once a
  // later one shows the gap, as phones do: with the second packet behind it,
  // not after waiting twice the jitter (16-20 ms at 30 frames a second).
  // Within a frame the next packet is due counting from the one before it:
  // counted from the frame's start, every later packet of a large or late
  // frame was asked for as the one before it came.
  //
  // A receiving session may send its feedback early only once per report
  // interval, and the transport-wide feedback takes that turn most of the
  // time: one request in five waited 70-210 ms for the next regular report,
  // and in the first second, while the interval still follows the session's
  // small starting bandwidth, most were held until they expired. Receiving
  // sessions get a report bandwidth of their own, so that a request always
  // goes at once, report at least every 50 ms, and send transport-wide
  // feedback every 50 ms while packets come.
  //
  // A peer made without prompt reports (GstRtcPeerOptions) leaves the
  // receiving session's reports as rtpbin has them; `prompt` is then 0.
  static void onNewJitterBuffer(GstElement* rtpbin, GstElement* jitterBuffer, guint session, guint, gpointer prompt) {
    VideoReceivePath::askForLostPacketsPromptly(jitterBuffer);
    if (GPOINTER_TO_INT(prompt) == 0) return;
    lowerReportInterval(rtpbin, session, kReceiverReportInterval);
    GObject* internal = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", session, &internal);
    if (internal) {
      VideoReceivePath::reportPromptly(internal);
      g_object_unref(internal);
    }
  }
  static constexpr guint64 kReceiverReportInterval = 50 * GST_MSECOND;

  // Sets the session's report interval to `interval` unless it is shorter already.
  static void lowerReportInterval(GstElement* rtpbin, guint session, guint64 interval) {
    GObject* internal = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", session, &internal);
    if (!internal) return;
    guint64 current = 0;
    g_object_get(internal, "rtcp-min-interval", &current, nullptr);
    if (interval < current) g_object_set(internal, "rtcp-min-interval", interval, nullptr);
    g_object_unref(internal);
  }

  // Framework threads, below: read, then post.
  static void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    RtcIceCandidate copy{candidate ? candidate : "", static_cast<std::int32_t>(mline), std::nullopt};
    postToPeer(data, [copy](GstRtcPeer& peer) mutable {
      copy.sdpMid = peer.midOf(static_cast<std::size_t>(copy.sdpMLineIndex));
      if (peer.events_.onIceCandidate) peer.events_.onIceCandidate(copy);
    });
  }
  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    postToPeer(data, [state](GstRtcPeer& peer) {
      if (peer.events_.onConnectionStateChange) {
        peer.events_.onConnectionStateChange(static_cast<RtcPeerConnectionState>(static_cast<int>(state)));
      }
    });
  }
  static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    Held self(data);
    if (!self.open()) return;
    // Wrapped here so that no message is missed before the owner observes it.
    auto wrapped = GstRtcDataChannel::wrap(channel, self->executor_);
    postToPeer(data, [wrapped](GstRtcPeer& peer) {
      if (peer.events_.onDataChannel) peer.events_.onDataChannel(wrapped);
    });
  }
  // On a streaming thread, racing close() on the executor.
  static void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    Held self(data);
    if (!self.open()) return;
    // The pipeline from the element itself: close() may be taking the peer's.
    GstObject* pipeline = gst_element_get_parent(webrtc);
    if (!pipeline) return;
    auto track = std::make_shared<RemoteVideoTrack>("remote-video");
    auto path = std::make_shared<VideoReceivePath>(GST_ELEMENT(pipeline), track);
    gst_object_unref(pipeline);
    // Kept even when linking failed part way: elements already in the
    // pipeline call back into the path.
    const bool linked = path->link(pad);
    self->keepReceivePath(std::move(path));
    if (linked) {
      postToPeer(data, [track](GstRtcPeer& peer) {
        if (peer.events_.onRemoteVideoTrack) peer.events_.onRemoteVideoTrack(track);
      });
    }
  }

  void keepReceivePath(std::shared_ptr<VideoReceivePath> path) {
    std::shared_ptr<PipelineTeardown> teardown;
    {
      std::lock_guard lock(mutex_);
      if (!teardown_) {
        receivePaths_.push_back(std::move(path));
        return;
      }
      teardown = teardown_;
    }
    teardown->adopt(path);  // closed meanwhile
  }

  asio::awaitable<RtcSessionDescription> createDescription(const char* signal, const char* field,
                                                           RtcMediaConstraints constraints) {
    if (closed_) throw RtcPeerError("The peer connection is closed.");
    GstElement* webrtc = webrtc_;
    const bool iceRestart = constraints.mandatory.contains("IceRestart");
    std::function<void(GstPromise*)> start = [webrtc, signal, iceRestart](GstPromise* promise) {
      GstStructure* options = iceRestart ? gst_structure_new("options", "ice-restart", G_TYPE_BOOLEAN, TRUE, nullptr)
                                         : nullptr;
      g_signal_emit_by_name(webrtc, signal, options, promise);
      if (options) gst_structure_free(options);
    };
    auto waiting = awaitPromise(std::move(start));
    GstStructure* reply = co_await std::move(waiting);
    GstWebRTCSessionDescription* description = nullptr;
    if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    if (reply) gst_structure_free(reply);
    if (!description) throw RtcPeerError("The peer connection gave no session description.");
    gchar* text = gst_sdp_message_as_text(description->sdp);
    RtcSessionDescription result{std::string(field) == "offer" ? RtcSdpType::offer : RtcSdpType::answer, text};
    g_free(text);
    gst_webrtc_session_description_free(description);
    co_return result;
  }

  asio::awaitable<void> setDescription(const char* signal, const RtcSessionDescription& description) {
    if (closed_) throw RtcPeerError("The peer connection is closed.");
    GstWebRTCSessionDescription* native = makeDescription(description);
    GstElement* webrtc = webrtc_;
    std::function<void(GstPromise*)> start = [webrtc, signal, native](GstPromise* promise) {
      g_signal_emit_by_name(webrtc, signal, native, promise);
    };
    auto waiting = awaitPromise(std::move(start));
    GstStructure* reply = nullptr;
    try {
      reply = co_await std::move(waiting);
    } catch (...) {
      gst_webrtc_session_description_free(native);
      throw;
    }
    gst_webrtc_session_description_free(native);
    if (reply) gst_structure_free(reply);
  }

  // webrtcbin 1.22 answers the viewer's transport-cc feedback but leaves out
  // the header extension it needs: the answer takes the offer's id back, so
  // that the viewer reports on our packets and the send path numbers them.
  std::string withOfferedTransportCc(const std::string& answer) {
    std::vector<std::optional<int>> offered;
    {
      std::lock_guard lock(mutex_);
      offered = offeredTransportCc_;
    }
    if (std::none_of(offered.begin(), offered.end(), [](const auto& id) { return id.has_value(); })) return answer;
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    std::string result = answer;
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(answer.data()), static_cast<guint>(answer.size()),
                                     message) == GST_SDP_OK) {
      bool changed = false;
      for (guint index = 0; index < gst_sdp_message_medias_len(message) && index < offered.size(); ++index) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, index));
        if (!offered[index] || std::string_view(gst_sdp_media_get_media(media)) != "video") continue;
        if (transportCcExtensionId(media)) continue;
        const auto value = std::to_string(*offered[index]) + " " + kTransportCcUri;
        gst_sdp_media_add_attribute(media, "extmap", value.c_str());
        changed = true;
      }
      if (changed) {
        gchar* text = gst_sdp_message_as_text(message);
        result = text;
        g_free(text);
      }
    }
    gst_sdp_message_free(message);
    return result;
  }

  static std::vector<std::optional<int>> transportCcExtensionIds(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    std::vector<std::optional<int>> ids;
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     message) == GST_SDP_OK) {
      for (guint index = 0; index < gst_sdp_message_medias_len(message); ++index) {
        ids.push_back(transportCcExtensionId(gst_sdp_message_get_media(message, index)));
      }
    }
    gst_sdp_message_free(message);
    return ids;
  }

  void rememberMids(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    std::vector<std::string> mids;
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     message) == GST_SDP_OK) {
      for (guint index = 0; index < gst_sdp_message_medias_len(message); ++index) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, index), "mid");
        mids.emplace_back(mid ? mid : "");
      }
    }
    gst_sdp_message_free(message);
    std::lock_guard lock(mutex_);
    mids_ = std::move(mids);
  }

  std::optional<std::string> midOf(std::size_t mline) {
    std::lock_guard lock(mutex_);
    if (mline < mids_.size() && !mids_[mline].empty()) return mids_[mline];
    return std::nullopt;
  }

  // Once an answer is in place, the send-only line's codec is known: link its
  // sink pad with the answer's first payload type.
  void startSending(const std::string& answerSdp) {
    if (sendPath_ || !sendTrack_ || !sendTransceiver_ || closed_) return;
    guint mline = G_MAXUINT;
    g_object_get(sendTransceiver_->native(), "mlineindex", &mline, nullptr);
    if (mline == G_MAXUINT) return;
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    std::optional<SendCodec> codec;
    std::optional<int> transportCc;
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(answerSdp.data()),
                                     static_cast<guint>(answerSdp.size()), message) == GST_SDP_OK &&
        mline < gst_sdp_message_medias_len(message)) {
      const GstSDPMedia* media = gst_sdp_message_get_media(message, mline);
      transportCc = transportCcExtensionId(media);
      GstCaps* caps = nullptr;
      if (gst_sdp_media_formats_len(media) > 0) {
        const int payloadType = std::atoi(gst_sdp_media_get_format(media, 0));
        caps = gst_sdp_media_get_caps_from_media(media, payloadType);
        if (caps && gst_caps_get_size(caps) > 0) {
          const GstStructure* structure = gst_caps_get_structure(caps, 0);
          const char* name = gst_structure_get_string(structure, "encoding-name");
          if (name) {
            SendCodec found{unicode::asciiUppercased(name), payloadType, {}, sendTransceiver_->sendSsrc()};
            if (const char* profile = gst_structure_get_string(structure, "profile-level-id")) {
              found.parameters["profile-level-id"] = profile;
            }
            codec = found;
          }
        }
      }
      if (caps) gst_caps_unref(caps);
    }
    gst_sdp_message_free(message);
    if (!codec) return;
    auto path = std::make_shared<VideoSendPath>(pipeline_, webrtc_, mline, *codec, encoderFactory_);
    {
      std::lock_guard lock(mutex_);
      if (bweBounds_) path->setBandwidthBounds(*bweBounds_);
    }
    if (!path->link(transportCc)) return;
    sendPath_ = path;
    sendTrack_->attach(path);
    sendTransceiver_->gstSender()->attach(path);
  }

  MediaFigures mediaFigures() {
    MediaFigures figures;
    if (sendPath_) {
      figures.availableOutgoingBitrateBps = sendPath_->availableOutgoingBitrateBps();
      figures.mediaSsrc = sendPath_->mediaSsrc();
      figures.viewerReport = sendPath_->viewerReport();
      const auto& counters = sendPath_->counters();
      figures.outbound = MediaFigures::Direction{counters.frames.load(), counters.width.load(), counters.height.load(),
                                                 counters.framesPerSecond(), counters.keyFrames.load(),
                                                 counters.framesDropped.load(), counters.totalProcessingSeconds.load(),
                                                 sendPath_->implementationName()};
    }
    std::lock_guard lock(mutex_);
    for (const auto& path : receivePaths_) {
      const auto& counters = path->counters();
      figures.inbound = MediaFigures::Direction{counters.frames.load(), counters.width.load(), counters.height.load(),
                                                counters.framesPerSecond(), counters.keyFrames.load(),
                                                counters.framesDropped.load(), counters.totalProcessingSeconds.load(),
                                                path->decoderName()};
    }
    return figures;
  }

  Events events_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<IVideoEncoderFactory> encoderFactory_;
  const std::vector<RtcCodecCapability> receiveCapabilities_;
  const bool offerTransportWide_;
  const bool promptReports_;
  std::atomic<bool> closed_{false};
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::vector<gulong> handlers_;
  // Every data channel webrtcbin makes, from build() until the pipeline is down.
  const std::shared_ptr<DataChannelKeeper> channels_ = std::make_shared<DataChannelKeeper>();
  // Executor only, below.
  std::vector<std::shared_ptr<GstRtcRtpTransceiver>> transceivers_;
  std::shared_ptr<LocalVideoTrack> sendTrack_;
  std::shared_ptr<GstRtcRtpTransceiver> sendTransceiver_;
  std::shared_ptr<VideoSendPath> sendPath_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<VideoReceivePath>> receivePaths_;  // mutex_
  std::vector<std::string> mids_;                                // mutex_
  std::vector<std::optional<int>> offeredTransportCc_;           // mutex_: by m-line, of the last remote offer
  std::optional<BandwidthBounds> bweBounds_;  // mutex_
  std::shared_ptr<PipelineTeardown> teardown_;                   // mutex_, set by close()
};

// ---- Factory

class GstRtcPeerFactory : public RtcPeerFactory {
 public:
  GstRtcPeerFactory(std::shared_ptr<IVideoEncoderFactory> encoderFactory, GstRtcPeerOptions options)
      : encoderFactory_(std::move(encoderFactory)), options_(std::move(options)) {
    ensureInitialised();
  }

  std::vector<RtcVideoCodecInfo> defaultEncoderCodecs() const override {
    return DefaultVideoEncoderFactory::defaultSupportedCodecs();
  }

  std::vector<RtcCodecCapability> senderVideoCapabilities() const override {
    std::vector<RtcCodecCapability> capabilities;
    std::int64_t payloadType = 96;
    for (const auto& codec : encoderFactory_->supportedCodecs()) {
      capabilities.push_back({codec.name, payloadType, codec.parameters});
      capabilities.push_back({"rtx", payloadType + 1, {{"apt", std::to_string(payloadType)}}});
      payloadType += 2;
    }
    return capabilities;
  }

  std::vector<RtcCodecCapability> receiverVideoCapabilities() const override {
    std::vector<RtcCodecCapability> capabilities;
    for (const auto& codec : kReceiveCodecs) {
      if (!options_.receiveCodecNames.empty() &&
          std::find(options_.receiveCodecNames.begin(), options_.receiveCodecNames.end(), codec.name) ==
              options_.receiveCodecNames.end()) {
        continue;
      }
      RtcCodecCapability capability{codec.name, codec.payloadType, {}};
      if (codec.profileLevelId) {
        capability.parameters = {{"packetization-mode", "1"}, {"profile-level-id", codec.profileLevelId},
                                 {"level-asymmetry-allowed", "1"}};
      }
      capabilities.push_back(capability);
    }
    return capabilities;
  }

  std::optional<RtcIceServer> makeIceServer(const RtcIceServer& server) const override {
    for (const auto& url : server.urls) {
      if (!webrtcbinIceServerURL(url, server)) return std::nullopt;
    }
    return server;
  }

  std::shared_ptr<RtcVideoSource> videoSource() override {
    if (!source_) source_ = std::make_shared<LocalVideoSource>();
    return source_;
  }

  std::shared_ptr<RtcVideoTrack> videoTrack(std::shared_ptr<RtcVideoSource> source, std::string trackId) override {
    auto local = std::dynamic_pointer_cast<LocalVideoSource>(source);
    if (!local) return nullptr;
    auto track = std::make_shared<LocalVideoTrack>(std::move(trackId), local);
    local->addTrack(track);
    return track;
  }

  std::shared_ptr<RtcPeer> createPeer(const RtcPeerConfiguration& configuration,
                                      const RtcMediaConstraints& /*constraints*/, RtcPeer::Events events,
                                      asio::any_io_executor executor) override {
    RtcPeerConfiguration peerConfiguration = configuration;
    if (peerConfiguration.iceLocalAddresses.empty()) peerConfiguration.iceLocalAddresses = options_.iceLocalAddresses;
    // The receive capabilities are the offer's codecs; the client orders them by preference.
    return GstRtcPeer::create(peerConfiguration, std::move(events), std::move(executor), encoderFactory_,
                              receiverVideoCapabilities(), options_.transportWideFeedback, options_.promptReports);
  }

 private:
  const std::shared_ptr<IVideoEncoderFactory> encoderFactory_;
  const GstRtcPeerOptions options_;
  std::shared_ptr<LocalVideoSource> source_;
};

}  // namespace
}  // namespace gst

RtcPeerFactoryMaker makeGstRtcPeerFactory(GstRtcPeerOptions options) {
  return [options](std::shared_ptr<IVideoEncoderFactory> encoderFactory) -> std::shared_ptr<RtcPeerFactory> {
    if (!encoderFactory) encoderFactory = std::make_shared<DefaultVideoEncoderFactory>();
    return std::make_shared<gst::GstRtcPeerFactory>(std::move(encoderFactory), options);
  };
}

}  // namespace tessaran
