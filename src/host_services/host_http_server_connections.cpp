// One connection from admission to its end: read one request, answer it or
// run the WebSocket channel it asks for, then close.

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "host_core/process_output_sanitizer.h"
#include "host_services/detail/host_http_listener.h"
#include "net/host_http_server_error.h"
#include "net/websocket_upgrade.h"

namespace tessaran {

namespace {

struct ChannelPaths {
  std::optional<std::string> signalingSessionID;
  std::optional<std::string> videoUDID;
  std::optional<std::string> commandUDID;
};

ChannelPaths channelPaths(std::string_view path) {
  return {HostHTTPServer::pathParameter(path, "/v1/sessions/", "/signal"),
          HostHTTPServer::pathParameter(path, "/v1/simulators/", "/video"),
          HostHTTPServer::pathParameter(path, "/v1/simulators/", "/command")};
}

HTTPResponse badRequest() { return HostHTTPServer::errorResponse(HTTPResponse::Status::badRequest, "bad_request"); }

// Writes the response; false when that failed (the peer may be gone).
asio::awaitable<bool> sendResponse(HTTPResponse response, HostStreamConnection connection) {
  try {
    co_await write(std::move(response), std::move(connection));
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

bool HostHTTPServer::admits(const std::optional<NetworkEndpoint>& peer) const {
  if (!peer) return true;
  const auto address = admissionAddress(peer->address);
  return HostNetworkFilter::allows(std::string_view(address), bindMode_);
}

asio::awaitable<void> HostHTTPServer::handleConnection(HostStreamConnection connection) {
  auto serve = [](std::shared_ptr<HostHTTPServer> self, HostStreamConnection connection) -> asio::awaitable<void> {
    if (!self->admits(connection.remoteEndpoint())) {
      co_await connection.close();
      co_return;
    }
    co_await serveConnection(self, std::move(connection));
  };
  return asio::co_spawn(strand_, serve(shared_from_this(), std::move(connection)), asio::use_awaitable);
}

void HostHTTPServer::logConnectionFailure(std::string_view description) const {
  httpLogger_.error("network connection failed " + ProcessOutputSanitizer::sanitize(description, 160, "unknown error"),
                    LogMetadata{});
}

asio::awaitable<void> HostHTTPServer::serveConnection(std::shared_ptr<HostHTTPServer> self,
                                                      HostStreamConnection connection) {
  std::optional<HTTPRequest> request;
  try {
    request = co_await readRequest(connection, self->settings_.requestRead);
  } catch (const std::system_error& e) {
    // The transport failed (our own abort at stop() aside): worth a line.
    if (e.code() != asio::error::operation_aborted) self->logConnectionFailure(e.what());
  } catch (const std::exception&) {
    // Malformed, too large, too slow or cut short: answered, not logged.
  }
  if (!request) {
    co_await sendResponse(badRequest(), connection);
    co_await connection.close();
    co_return;
  }

  std::optional<HTTPResponse> response;
  if (WebSocketUpgrade::isWebSocketUpgrade(*request)) {
    const bool authorized = co_await self->authorize(*request);
    if (!authorized) {
      response = errorResponse(HTTPResponse::Status::unauthorized, "unauthorized");
    } else {
      const auto token = bearerToken(request->header("Authorization"));
      const auto paths = channelPaths(request->path);
      ChannelRequest channel;
      if (paths.signalingSessionID) {
        response = co_await self->authorizeSession(token, *paths.signalingSessionID);
        channel = {ChannelKind::signaling, *paths.signalingSessionID};
      } else if (paths.videoUDID) {
        response = co_await self->simulatorCheck(*paths.videoUDID);
        if (!response) {
          const bool allowed = co_await self->authorizeStream(token, *paths.videoUDID);
          if (!allowed) response = errorResponse(HTTPResponse::Status::forbidden, "forbidden");
        }
        channel = {ChannelKind::video, *paths.videoUDID};
      } else if (paths.commandUDID) {
        response = co_await self->simulatorCheck(*paths.commandUDID);
        if (!response && !token) response = errorResponse(HTTPResponse::Status::unauthorized, "unauthorized");
        if (!response) {
          const bool allowed = co_await self->authorizeControl(token, *paths.commandUDID);
          if (!allowed) response = errorResponse(HTTPResponse::Status::forbidden, "forbidden");
        }
        channel = {ChannelKind::command, *paths.commandUDID, token.value_or("")};
      }
      if (channel.kind != ChannelKind::none && !response) {
        co_await upgradeAndRun(self, std::move(*request), connection, std::move(channel));
        co_return;
      }
    }
  }

  if (!response) {
    // Any request that is no channel upgrade, an authorised upgrade to
    // another path included, is routed like a plain request.
    try {
      response = co_await self->route(std::move(*request));
    } catch (const std::exception&) {
      response = badRequest();
    }
  }
  // A response that cannot be written (a header the writer refuses, a
  // failed send) is followed by one attempt at a plain 400.
  const bool written = co_await sendResponse(std::move(*response), connection);
  if (!written) co_await sendResponse(badRequest(), connection);
  co_await connection.close();
}

asio::awaitable<void> HostHTTPServer::upgradeAndRun(std::shared_ptr<HostHTTPServer> self, HTTPRequest request,
                                                    HostStreamConnection connection, ChannelRequest channel) {
  auto switching = WebSocketUpgrade::webSocketUpgradeResponse(request);
  bool upgraded = false;
  if (switching) upgraded = co_await sendResponse(std::move(*switching), connection);
  if (!upgraded) {
    // The body never says which header was wrong.
    co_await sendResponse(badRequest(), connection);
    co_await connection.close();
    co_return;
  }
  const auto& loops = self->settings_.channels;
  try {
    switch (channel.kind) {
      case ChannelKind::signaling:
        if (loops.signaling) co_await loops.signaling(connection, std::move(channel.parameter));
        break;
      case ChannelKind::video:
        if (loops.video) co_await loops.video(connection, std::move(channel.parameter));
        break;
      case ChannelKind::command:
        if (loops.command) co_await loops.command(connection, std::move(channel.parameter), std::move(channel.token));
        break;
      case ChannelKind::none:
        break;
    }
  } catch (const std::exception&) {
    // Channel loops report nothing; whatever escapes one only ends it.
  }
  co_await connection.close();
}

asio::awaitable<std::optional<HTTPResponse>> HostHTTPServer::simulatorCheck(std::string udid) {
  std::vector<SimulatorInfo> simulators;
  bool listed = false;
  if (collaborators_.inventory) {
    try {
      simulators = co_await collaborators_.inventory->fetchSimulators();
      listed = true;
    } catch (const std::exception&) {
    }
  }
  if (!listed) co_return errorResponse(HTTPResponse::Status::internalServerError, "simulators_unavailable");
  const bool found = std::any_of(simulators.begin(), simulators.end(),
                                 [&udid](const SimulatorInfo& simulator) { return simulator.udid == udid; });
  if (!found) co_return errorResponse(HTTPResponse::Status::notFound, "not_found");
  updateScreenBounds(udid, simulators);
  co_return std::nullopt;
}

void HostHTTPServer::updateScreenBounds(const std::string& udid, const std::vector<SimulatorInfo>& simulators) {
  for (const auto& simulator : simulators) {
    if (simulator.udid != udid) continue;
    if (simulator.screen) {
      screenBoundsCache_[udid] = WindowBounds{0, 0, simulator.screen->widthPoints, simulator.screen->heightPoints};
    }
    return;
  }
}

}  // namespace tessaran
