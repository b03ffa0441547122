// gst_rtc_peer.h: the peer layer on GStreamer's webrtcbin (libnice ICE,
// DTLS/SRTP, SCTP data channels).
//
// One pipeline per peer. Sending: a send-only video transceiver is added with
// the track, before any offer; once the answer is in place its m-line's sink
// pad is requested and appsrc → parser → payloader is linked with the
// answer's payload type (frames before that are dropped). Pushed frames are
// encoded by the session's encoder factory on a thread of their own, the
// newest frame winning, and faster than the output frame rate are dropped.
// Receiving: each incoming stream is depayloaded and decoded (avdec_h264,
// avdec_h265, vp8dec) into BGRA for the remote track's renderers.
//
// ICE: libnice skips loopback, so the peer gives it its addresses: every up
// address except loopback and link-local, or exactly the configuration's
// iceLocalAddresses, else the options'. STUN: the first stun URL (webrtcbin takes one); TURN URLs
// through add-turn-server with the credentials percent-encoded, never logged.
//
// webrtcbin's callbacks never wait: they copy what they need and post it to
// the peer's executor. Each webrtcbin promise becomes an awaitable resumed
// once, on the awaiting coroutine's executor, with a deadline.
//
//   auto session = WebRTCStreamSession::create(strand, makeGstRtcPeerFactory());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "webrtc/rtc_peer.h"

namespace tessaran {

struct GstRtcPeerOptions {
  // Codecs the receiving side offers ("H264", "H265", "VP8"); empty: all of them.
  std::vector<std::string> receiveCodecNames;
  // Addresses ICE gathers on when a peer's configuration names none.
  std::vector<std::string> iceLocalAddresses;
  // The receiving side offers transport-wide sequence numbers and feedback
  // on them; without, its sender learns of the path from receiver reports.
  bool transportWideFeedback = true;
  // The receiving side reports often (every 50 ms at least, and asks for a
  // lost packet at once); without, its RTP session keeps rtpbin's default
  // interval (5 s on average, an early request for lost packets at most once
  // per interval), as a webrtcbin viewer that sets nothing does.
  bool promptReports = true;
};

RtcPeerFactoryMaker makeGstRtcPeerFactory(GstRtcPeerOptions options = {});

// makeGstRtcPeerFactory() as the loadable module's entry, which the host
// programs look up by the name kGstRtcPeerModuleEntry once they have opened
// the module (host_app/gst_peer_module.h).
inline constexpr char kGstRtcPeerModuleEntry[] = "tessaranMakeGstRtcPeerFactory";
using GstRtcPeerModuleEntry = void (*)(const GstRtcPeerOptions& options, RtcPeerFactoryMaker& made);

}  // namespace tessaran

extern "C" void tessaranMakeGstRtcPeerFactory(const tessaran::GstRtcPeerOptions& options,
                                              tessaran::RtcPeerFactoryMaker& made);
