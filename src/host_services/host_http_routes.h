// host_http_routes.h: the handlers of the routes a client calls before it
// streams anything: pairing, the protocol and host descriptions, the
// simulator list and simulator thumbnails.
//
//   POST /v1/pair                          handlePair            no token needed
//   GET  /v1/protocol                      handleProtocol        no token needed
//   GET  /v1/host                          handleHostInfo        the router checks the token
//   GET  /v1/simulators                    handleSimulatorList   the router checks the token
//   GET  /v1/simulators/{udid}/thumbnail   handleThumbnail       the router checks the token;
//                                                               the handler, the stream permission
//   POST /v1/simulators/{udid}/command     handleCommand         } the router checks the token; the
//   POST /v1/simulators/{udid}/lock        handleLock            } handlers (host_command_routes.h),
//   POST /v1/simulators/{udid}/unlock      handleUnlock          } the simulator and the control
//   POST /v1/simulators/{udid}/shutdown    handleShutdown        } permission
//   POST /v1/simulators/{udid}/sessions    handleCreateSession   } the router checks the token; the
//   GET  /v1/sessions/{id}/stats           handleSessionStats    } handlers (host_session_routes.h),
//   POST /v1/sessions/{id}/config          handleSessionConfig   } the rest
//   DELETE /v1/sessions/{id}               handleDeleteSession   }
//
// Each handler takes the route context only, runs where the server runs its
// routes (its strand), never throws, and answers every failure with the JSON
// error object. None writes a log line: a pairing code or token never reaches
// the log.
//
// The WebSocket channels, checked by the same access step before the upgrade:
//
//   GET  /v1/sessions/{id}/signal          signaling   the caller's session (or an administrator)
//   GET  /v1/simulators/{udid}/video       video       a listed simulator the caller may stream
//   GET  /v1/simulators/{udid}/command     command     a listed simulator the caller may control
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_services/host_route_context.h"
#include "host_services/host_route_table.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tessaran {

namespace HostRoutes {

// The API's routes, in table order: within a method the first match wins.
std::vector<HostRoute> standardRoutes();
// The API's WebSocket channels.
std::vector<ChannelRoute> standardChannels();

// The submitted code goes to the pairing store, which counts wrong codes,
// replaces the code after too many and then checks none for a pause. 400
// "bad_request" for a body that is not a pair request or a code without a
// digit; 401 "unauthorized" for any refusal of the store (which one is not
// said); 500 "pairing_unavailable" when the store cannot make a token.
asio::awaitable<HTTPResponse> handlePair(const HostRouteContext& context, HTTPRequest request);

// The protocol versions and the sorted feature list of this server.
HTTPResponse protocolInfo(const HostRouteContext& context);
asio::awaitable<HTTPResponse> handleProtocol(const HostRouteContext& context, HTTPRequest request);

// What the host-information provider says (404 "not_found" without one).
asio::awaitable<HTTPResponse> handleHostInfo(const HostRouteContext& context, HTTPRequest request);

// The inventory's simulators with this server's lock and viewer state;
// 500 "simulators_unavailable" when there is no inventory or it fails.
asio::awaitable<HTTPResponse> handleSimulatorList(const HostRouteContext& context, HTTPRequest request);

// The simulator's cached JPEG ("image/jpeg"), captured once on a miss.
// 400 "bad_request" for an invalid UDID; 403 "forbidden" when the caller may
// not stream this simulator (a thumbnail shows its screen); 404 "not_found"
// when there is no image (or no thumbnail service).
asio::awaitable<HTTPResponse> handleThumbnail(const HostRouteContext& context, HTTPRequest request);

// The thumbnail's bytes: the cached image, else one forced refresh of that
// simulator and the cache again; nothing without an image.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> currentThumbnail(const HostRouteContext& context, std::string udid);

}  // namespace HostRoutes
}  // namespace tessaran
