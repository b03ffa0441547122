// host_server_collaborators.h: what the HTTP server uses of the services it
// is handed at construction and that live in other subsystems.
//
// Each interface holds only the operations the server and its channels call;
// the subsystem that owns a service implements the interface on it (the
// simulator inventory, the simctl and HID command queues, the thumbnail
// manager, the streaming session manager). Every operation is asynchronous
// and may be awaited from any executor; implementations are actors.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json_fwd.h"
#include "host_services/host_webrtc_session_manager_types.h"
#include "models/command_envelope.h"
#include "models/session_stats.h"
#include "models/signaling_message.h"
#include "models/simulator_info.h"
#include "models/simulator_window_matcher.h"

namespace tessaran {

class HostControlLockManager;

// The simulator inventory (HostInventoryService).
class SimulatorInventory {
 public:
  virtual ~SimulatorInventory() = default;
  // The simulators of the moment, with their screens where known. Throws when
  // the list cannot be obtained.
  virtual asio::awaitable<std::vector<SimulatorInfo>> fetchSimulators() = 0;
  // The booted simulators as targets, with their windows when asked for.
  // By default the booted ones of fetchSimulators(), without windows.
  virtual asio::awaitable<std::vector<SimulatorTargetSummary>> fetchTargets(bool includeWindows);
  // The windows on screen; by default none (screen capture not allowed).
  virtual asio::awaitable<std::vector<WindowInfo>> fetchWindows();
  // Shuts one simulator down; by default this inventory cannot, and throws.
  virtual asio::awaitable<void> shutdown(std::string udid);
};

// A command backend: the simctl queue and the HID queue.
class HostCommandQueue {
 public:
  virtual ~HostCommandQueue() = default;
  // Carries out one command: true when done (or absorbed by coalescing),
  // false when this backend declines it. Throws when it fails.
  virtual asio::awaitable<bool> perform(CommandEnvelope envelope, std::optional<WindowBounds> windowBounds) = 0;
  // Forgets what it keeps for the simulator (a cached session, last touch
  // points) once nobody streams it; by default it keeps nothing.
  virtual asio::awaitable<void> invalidate(std::string udid);
};

// The newest thumbnail of a simulator.
struct CachedThumbnail {
  std::vector<std::uint8_t> data;  // JPEG
  Date updatedAt;
  bool operator==(const CachedThumbnail&) const = default;
};

// The thumbnail manager (HostThumbnailManager).
class ThumbnailManager {
 public:
  virtual ~ThumbnailManager() = default;
  // Refreshing pauses while any suspension id is held.
  virtual asio::awaitable<void> suspend(std::string consumer) = 0;
  virtual asio::awaitable<void> resume(std::string consumer) = 0;
  // Refreshing runs while any consumer is registered.
  virtual asio::awaitable<void> addConsumer(std::string consumer) = 0;
  virtual asio::awaitable<void> removeConsumer(std::string consumer) = 0;
  virtual asio::awaitable<std::optional<CachedThumbnail>> cachedThumbnail(std::string udid) = 0;
  // One refresh now, of the given simulators (all when none are given).
  virtual asio::awaitable<void> refreshThumbnails(std::optional<std::set<std::string>> udids, std::uint64_t generation,
                                                  bool force) = 0;
};

// How a session sends signaling messages to its viewer's sockets.
using SignalingSend = std::function<asio::awaitable<void>(SignalingMessage)>;

// What a viewer's signaling message left of its session.
enum class SignalingOutcome { sessionGoesOn, sessionEnded };

// The streaming session manager (HostWebRTCSessionManager).
class StreamingSessionManager {
 public:
  virtual ~StreamingSessionManager() = default;
  // Opens a viewer's session on a simulator with its capture (by default this
  // manager cannot, and throws). Fails with CaptureError when no capture can
  // be had, or with the error of the stream session; an id already live
  // changes nothing. A client has one live session per simulator: the new
  // one ends any other of the same client there, whatever creations of it
  // overlapped, and gives back their ids (the caller forgets them too).
  // `deviceToken` is the client's non-secret id, never its bearer token.
  virtual asio::awaitable<std::vector<std::string>> createSession(std::string sessionID, std::string udid,
                                                                  std::string deviceToken,
                                                                  std::optional<std::uint32_t> windowID,
                                                                  std::optional<SimulatorScreenInfo> screen,
                                                                  StreamConfiguration configuration);
  // Applies a new configuration to a live session; the effective (capped)
  // configuration, or nothing for an unknown id.
  virtual asio::awaitable<std::optional<StreamConfiguration>> updateSession(std::string sessionID,
                                                                            StreamConfiguration configuration);
  // The capture backend the host's environment asks for, fixed for the process.
  virtual CaptureBackendPreference captureBackendPreference() const { return CaptureBackendPreference::automatic; }
  // Closes the session and its tasks; an unknown id does nothing.
  virtual asio::awaitable<void> closeSession(std::string sessionID) = 0;
  // Closes the session because the same client's newer one replaces it: a
  // creation of the id still under way fails with SessionReplaced, not as a
  // stream that could not start.
  virtual asio::awaitable<void> replaceSession(std::string sessionID) { return closeSession(std::move(sessionID)); }
  virtual asio::awaitable<std::optional<SessionStatsResponse>> stats(std::string sessionID) = 0;
  // The last attached send operation is the one the session uses.
  virtual asio::awaitable<void> attachSignaling(std::string sessionID, SignalingSend send) = 0;
  // An offer, answer, ICE candidate or bye from the viewer. sessionEnded when
  // the message ended the session: a bye, or an offer the session refused
  // (the viewer was told with a bye whose reason is "offer_refused").
  virtual asio::awaitable<SignalingOutcome> handleSignaling(std::string sessionID, SignalingMessage message) = 0;
  // Starts or stops the simulator's log lines on the data channels of this
  // client's sessions on it (`deviceToken` is the client's non-secret id).
  // False when the client has no session there.
  virtual asio::awaitable<bool> handleLogSubscription(std::string udid, LogSubscriptionPayload payload,
                                                      std::string deviceToken) = 0;
};

}  // namespace tessaran
