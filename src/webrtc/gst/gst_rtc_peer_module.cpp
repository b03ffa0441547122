/*
 * Wraps makeGstRtcPeerFactory in a C-linkage symbol, handing the maker back through the reference.
 */
#include "webrtc/gst/gst_rtc_peer.h"

extern "C" void tessaranMakeGstRtcPeerFactory(const tessaran::GstRtcPeerOptions& options,
                                              tessaran::RtcPeerFactoryMaker& made) {
  made = tessaran::makeGstRtcPeerFactory(options);
}
