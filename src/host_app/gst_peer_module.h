// gst_peer_module.h: the GStreamer peer layer, loaded after the port opens.
//
// GStreamer, libnice and what they pull in take longer to load than the rest
// of the host together, and nothing before the port opens needs them: the
// host programs do not link them. The peer layer is a module beside the
// program (kGstRtcPeerModuleFile in the folder of /proc/self/exe, never a
// search path), opened once, by preload() (the live host posts it to the
// blocking pool once a start has its port, so that the first stream does not
// load it on the thread that makes its peer) or by the first peer factory a
// stream asks for if that comes sooner; it stays loaded until the process
// ends. A module that cannot be opened is logged once as an error (category
// "webrtc-gst-module") and every stream gets a factory that makes no peer:
// its session fails as for a peer that cannot be made, and the host goes on.
//
//   GstRtcPeerModule module(gstRtcPeerModulePath());
//   .makePeerFactory = module.peerFactory({.iceLocalAddresses = addresses}),
//   module.preload();   // on a blocking thread, once the port is open
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "webrtc/gst/gst_rtc_peer.h"

namespace tessaran {

inline constexpr std::string_view kGstRtcPeerModuleFile = "tessaran-webrtc-gst.so";

// The module beside the running program.
std::filesystem::path gstRtcPeerModulePath();

class GstRtcPeerModule {
 public:
  explicit GstRtcPeerModule(std::filesystem::path path);

  // Opens the module unless it is open or failed to open; blocks while it loads.
  void preload() const;
  RtcPeerFactoryMaker peerFactory(GstRtcPeerOptions options) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaran
