// host_command_routes.h: the routes that drive a simulator: its control lock,
// its shutdown, and one command with its acknowledgement.
//
//   POST /v1/simulators/{udid}/lock       handleLock       ControlLockResponse, or 409 "locked"
//   POST /v1/simulators/{udid}/unlock     handleUnlock     empty 200
//   POST /v1/simulators/{udid}/shutdown   handleShutdown   empty 200, 409 "locked", 500 "shutdown_failed"
//   POST /v1/simulators/{udid}/command    handleCommand    200 with a CommandAck
//
// The router has checked the bearer token (401 "unauthorized"); each handler
// then checks the path (400 "bad_request"), the simulator (500
// "simulators_unavailable", 404 "not_found") and the control right (403
// "forbidden"). Lock owners are client ids (clientID of the bearer token),
// never the token itself. Nothing here writes a log line.
//
// performCommand is shared with the command socket: every command, whatever
// carried it, goes through the same lock check and backends.
//
//   CommandAck ack = co_await HostRoutes::performCommand(context, envelope, udid, bearer);
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "host_services/host_route_context.h"
#include "models/command_envelope.h"
#include "net/http_request.h"
#include "net/http_response.h"

namespace tessaran::HostRoutes {

// Takes the simulator's control lock for the caller, or extends it when the
// caller holds it already.
asio::awaitable<HTTPResponse> handleLock(const HostRouteContext& context, HTTPRequest request);
// Gives back the caller's own lock; another client's lock stays.
asio::awaitable<HTTPResponse> handleUnlock(const HostRouteContext& context, HTTPRequest request);
// Shuts the simulator down, then ends the caller's lock and every stream of
// the simulator. Refused (409 "locked") while another client holds an active
// lock on it: then nothing happens.
asio::awaitable<HTTPResponse> handleShutdown(const HostRouteContext& context, HTTPRequest request);
// One command from the body's CommandEnvelope (400 "bad_request" for a body
// that is not one, or a Content-Type that is not JSON).
asio::awaitable<HTTPResponse> handleCommand(const HostRouteContext& context, HTTPRequest request);

// Carries out one command for the simulator `udid` on behalf of the client
// whose bearer token is `ownerToken`: the UDID and lock checks, then the HID
// queue and, when it declines or fails, the simctl queue. Every outcome is an
// acknowledgement with the envelope's ts; never throws.
asio::awaitable<CommandAck> performCommand(const HostRouteContext& context, CommandEnvelope envelope,
                                           std::string udid, std::string ownerToken);

// The text of a successful acknowledgement.
std::string ackMessage(const CommandPayload& payload);

// Ends one streaming session by its id: the stream leaves the registry and,
// when this call removed it, its session is closed; then the simulator's
// control lock of the stream's owner is released unless that client still
// streams the simulator through another session. True when this call removed
// the stream. The signaling socket's end step; the delete route's too.
asio::awaitable<bool> endStream(const HostRouteContext& context, std::string sessionID);

// Ends every stream of the simulator, whoever created it: each is removed
// from the registry and its session closed. Control locks are not touched.
asio::awaitable<void> endStreams(const HostRouteContext& context, std::string udid);

}  // namespace tessaran::HostRoutes
