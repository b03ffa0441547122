// host_route_context.h: what a route handler or a channel check may use of
// the host: the services it is handed, and the authorisation checks built on
// them. A handler takes this context and nothing else of the server, so it can
// be tested with a context made of fakes.
//
// The context does not change after it is made; every check is an awaitable
// on the collaborators (actors), so it may be awaited from any executor. The
// server's own context runs every handler on the server's strand.
//
//   asio::awaitable<HTTPResponse> handleStats(const HostRouteContext& context, HTTPRequest request) {
//     auto id = pathParameter(request.path, "/v1/sessions/", "/stats");
//     if (!id) co_return errorResponse(HTTPResponse::Status::badRequest, "bad_request");
//     auto token = bearerToken(request.header("Authorization"));
//     if (auto refusal = co_await context.authorizeSession(token, *id)) co_return std::move(*refusal);
//     ...
//   }
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_services/host_server_collaborators.h"
#include "host_services/host_tls_identity.h"
#include "models/host_descriptors.h"
#include "models/session_messages.h"
#include "models/simulator_window_matcher.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tessaran {

class HostControlLockManager;
class HostPairingStore;
class HostSignalingHub;
class HostStreamRegistry;

using HostInfoProvider = std::function<asio::awaitable<HostInfoV1>()>;

// The services routes and channels reach. `pairing` is required; an absent
// inventory makes every simulator check answer 500 "simulators_unavailable".
struct HostRouteServices {
  std::shared_ptr<HostPairingStore> pairing;
  std::shared_ptr<SimulatorInventory> inventory;
  std::shared_ptr<ThumbnailManager> thumbnails;
  std::shared_ptr<HostCommandQueue> commandQueue;  // the simctl queue
  // Present only when the simulator frameworks load.
  std::shared_ptr<HostCommandQueue> hidQueue;
  std::shared_ptr<HostSignalingHub> signalingHub;
  std::shared_ptr<HostStreamRegistry> streamRegistry;
  std::shared_ptr<HostControlLockManager> controlLocks;
  std::shared_ptr<StreamingSessionManager> webRTCManager;
  HostServerSecurity security = HostServerSecurity::plaintext();
  std::vector<SessionICEServer> iceServers;
  HostInfoProvider hostInfoProvider;
};

// What a caller must hold to reach a route or a channel.
enum class HostAccess {
  open,     // anyone
  paired,   // a paired client's token; else 401 "unauthorized"
  stream,   // paired; the simulator (the path parameter) is listed (404 "not_found",
            // 500 "simulators_unavailable"); the token may stream it (403 "forbidden")
  control,  // paired; the simulator is listed; the token may control it (403 "forbidden")
  session,  // paired; the session exists (404 "not_found") and is the caller's,
            // or the caller is an administrator (403 "forbidden")
};

class HostRouteContext {
 public:
  // Told the screen of a simulator that a check found listed; the server keeps
  // it for the command path's fallback.
  using ScreenBoundsObserver = std::function<void(const std::string& udid, WindowBounds bounds)>;
  // The screen last recorded for a simulator, if any.
  using ScreenBoundsLookup = std::function<asio::awaitable<std::optional<WindowBounds>>(std::string udid)>;

  explicit HostRouteContext(HostRouteServices services, ScreenBoundsObserver screenBounds = {},
                            ScreenBoundsLookup recordedBounds = {});

  const HostRouteServices& services() const { return services_; }

  // The one authorisation step of routes and channels: nothing when the
  // request may pass `access`, else the answer to send. `parameter` is the
  // path's simulator UDID or session id (unused for open and paired).
  // `simulatorListed`: the simulator was found in the list a moment ago for
  // this same request (a channel's second check, once it is recorded), so
  // only the rights are checked again, without another simctl run.
  // Awaited at once: `request` must outlive the call.
  asio::awaitable<std::optional<HTTPResponse>> refusal(HostAccess access, const HTTPRequest& request,
                                                       std::string parameter, bool simulatorListed = false) const;

  // The pieces of that step, for handlers that check more than their row.
  // Awaited at once: `request` must outlive the call.
  asio::awaitable<bool> authorize(const HTTPRequest& request) const;
  asio::awaitable<bool> authorizeStream(std::optional<std::string> token, std::string udid) const;
  asio::awaitable<bool> authorizeControl(std::optional<std::string> token, std::string udid) const;
  // Nothing when the token may act on the session, else the error to send.
  asio::awaitable<std::optional<HTTPResponse>> authorizeSession(std::optional<std::string> token,
                                                                std::string sessionID) const;
  // Nothing when the inventory lists the simulator, else the error to send
  // (500 "simulators_unavailable", 404 "not_found").
  asio::awaitable<std::optional<HTTPResponse>> simulatorCheck(std::string udid) const;
  // The simulator's screen for the simctl fallback: the recorded one, else
  // the inventory's (recorded on the way); nothing when neither knows it.
  asio::awaitable<std::optional<WindowBounds>> screenBounds(std::string udid) const;
  // Records the screen the list gives the simulator, if any, for later touches.
  void recordScreenBounds(const std::string& udid, const std::vector<SimulatorInfo>& simulators) const;

 private:
  HostRouteServices services_;
  ScreenBoundsObserver screenBounds_;
  ScreenBoundsLookup recordedBounds_;
};

}  // namespace tessaran
