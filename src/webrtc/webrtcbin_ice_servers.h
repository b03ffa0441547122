// webrtcbin_ice_servers.h: an ICE server URL in the form webrtcbin takes.
//
//   "stun:host:port"                → "stun://host:port"
//   "turn:host:port?transport=udp"  → "turn://user:password@host:port?transport=udp"
//   "turns:host:port"               → "turns://user:password@host:port"
// User name and password are percent-encoded, so neither can end the
// authority early; a TURN URL without both is refused, as is any other
// scheme. The result holds a credential: it is handed to webrtcbin and never
// logged.
#pragma once

#include <optional>
#include <string>

#include "webrtc/rtc_peer.h"

namespace tessaran {

std::optional<std::string> webrtcbinIceServerURL(const std::string& url, const RtcIceServer& server);

}  // namespace tessaran
