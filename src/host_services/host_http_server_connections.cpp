// One connection from admission to its end: read one request, answer it or
// run the WebSocket channel it asks for, then close.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "host_core/process_output_sanitizer.h"
#include "host_services/detail/host_http_listener.h"
#include "host_services/detail/paced_log_line.h"
#include "host_services/host_request_checks.h"
#include "net/host_http_server_error.h"
#include "net/websocket_upgrade.h"

namespace tessaran {

namespace {

HTTPResponse badRequest() { return errorResponse(HTTPResponse::Status::badRequest, "bad_request"); }

// Writes the response; false when that failed (the peer may be gone). With
// `last` the stream ends with it: over TLS its close_notify shares the send,
// and `ended` is called once both are out.
asio::awaitable<bool> sendResponse(HTTPResponse response, HostStreamConnection connection, bool last = false,
                                   std::function<void()> ended = {}) {
  try {
    co_await write(std::move(response), std::move(connection), last, std::move(ended));
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

asio::awaitable<void> HostHTTPServer::answerAndClose(std::shared_ptr<HostHTTPServer> self, HTTPResponse response,
                                                    HostStreamConnection connection,
                                                    std::shared_ptr<ConnectionControl> control) {
  // A response that cannot be written (a header the writer refuses, a
  // failed send) is followed by one attempt at a plain 400. The stream ends
  // with the answer; only when neither went out whole is there a close to do
  // (which then closes the socket at once).
  // Answered from the moment the answer is out, before its end goes out:
  // what the connection may still do, send its end and drop bytes its peer
  // sent unread until the peer ends, is no reason to keep its place at the
  // cap, and a peer that has read the end finds the place free.
  const auto answered = [&self, &control] {
    if (control) self->markAnswered(*control);
  };
  bool ended = co_await sendResponse(std::move(response), connection, true, answered);
  if (!ended) ended = co_await sendResponse(badRequest(), connection, true, answered);
  answered();
  if (!ended) co_await connection.close();
}

bool HostHTTPServer::admits(const std::optional<NetworkEndpoint>& peer) const {
  if (!peer) return true;
  const auto address = admissionAddress(peer->address);
  return HostNetworkFilter::allows(std::string_view(address), bindMode_);
}

asio::awaitable<void> HostHTTPServer::handleConnection(HostStreamConnection connection) {
  return call(&HostHTTPServer::admitAndServe, std::move(connection));
}

asio::awaitable<void> HostHTTPServer::admitAndServe(HostStreamConnection connection) {
  // The bind mode is read on the server's strand; the connection is then
  // served on its own, as an accepted one is.
  if (!admits(connection.remoteEndpoint())) {
    co_await connection.close();
    co_return;
  }
  auto executor = connection.executor();
  TaskDeadline deadline(executor, settings_.sleep);
  auto serving = serveConnection(self(), std::move(connection), nullptr, deadline);
  // GCC12-COAWAIT: the bound token is made in a statement of its own.
  auto timed = asio::bind_cancellation_slot(deadline.slot(), asio::use_awaitable);
  try {
    co_await asio::co_spawn(executor, std::move(serving), std::move(timed));
  } catch (...) {
    deadline.finish();
    throw;
  }
  deadline.finish();
}

std::string_view addressClass(std::string_view address) {
  // A link-local peer comes with its interface ("fe80::1%eth0").
  address = address.substr(0, address.find('%'));
  if (HostNetworkFilter::isLoopbackAddress(address)) return "loopback";
  // Before the LAN's ranges: the tailnet's IPv6 prefix lies in fc00::/7.
  if (HostNetworkFilter::isTailnetAddress(address)) return "tailnet";
  if (HostNetworkFilter::isLANAddress(address)) return "LAN";
  return "internet";
}

void HostHTTPServer::logConnectionFailure(std::string_view description,
                                          const std::optional<NetworkEndpoint>& peer) const {
  // Any peer that reaches the port can make this line repeat (a ClientHello,
  // then gone): paced, and the peer told by its kind of address only.
  failureLines_->write(0, "network connection failed " + ProcessOutputSanitizer::sanitize(description, 160, "unknown error"),
                       "peer: " + std::string(peer ? addressClass(admissionAddress(peer->address)) : "unknown"));
}

asio::awaitable<void> HostHTTPServer::serveConnection(std::shared_ptr<HostHTTPServer> self,
                                                      HostStreamConnection connection,
                                                      std::shared_ptr<ConnectionControl> control,
                                                      TaskDeadline deadline) {
  // This coroutine runs on the connection's executor from the read to the
  // close: the read with its deadlines, the access checks and the route
  // handler (the route context may be awaited from any executor), the answer
  // or the channel's loop. The server's strand, which alone touches the
  // tables of connections and channels, is visited only to record a channel
  // and to forget it. Until its whole request is in, a newcomer at the cap
  // may push the connection out: the reader marks the request received
  // through the control's atomic phase, which the server's strand claims
  // when it picks whom to push out.
  auto readOptions = self->settings_.requestRead;
  readOptions.deadline = &deadline;
  if (control) {
    // This task holds the server and the control while the reader runs (so
    // the calls hold plain pointers, which std::function keeps without an
    // allocation).
    // Over plain TCP the head's first bytes are the peer's first.
    readOptions.headStarted = [opening = control.get()] { opening->advance(ConnectionControl::Phase::opening); };
    readOptions.requestReceived = [server = self.get(), received = control.get()] { server->markServed(*received); };
    readOptions.progressed = [opening = control.get()] { opening->progressed(); };
  }
  const auto closedByServer = [&control] { return control && control->closedByServer(); };
  // A peer that left (or reset its connection) before its first byte, as a
  // port probe does, failed nothing.
  const auto leftSilent = [&control] {
    return control && control->phase.load() == ConnectionControl::Phase::silent;
  };
  std::optional<HTTPRequest> request;
  try {
    request = co_await readRequest(connection, std::move(readOptions));
  } catch (const std::system_error& e) {
    // The transport failed (our own abort at stop() or to make room aside):
    // worth a line.
    if (e.code() != asio::error::operation_aborted && !closedByServer() && !leftSilent()) {
      self->logConnectionFailure(e.what(), connection.remoteEndpoint());
    }
  } catch (const std::exception&) {
    // Malformed, too large, too slow or cut short: answered, not logged.
  }
  if (!request) {
    co_await answerAndClose(self, badRequest(), connection, control);
    co_return;
  }
  if (closedByServer()) {
    // Pushed out (or stopped) just as its last byte came: nothing is
    // handled for a connection that is already closed.
    co_await connection.close();
    co_return;
  }

  std::optional<HTTPResponse> response;
  if (WebSocketUpgrade::isWebSocketUpgrade(*request)) {
    // Every upgrade needs a paired client's token; a channel row asks more.
    const auto match = matchChannel(self->settings_.channelRoutes, request->path);
    // GCC12-COAWAIT: the access (a ?:) and the channel request (a braced list)
    // are made before their co_await, which would otherwise receive garbage.
    const auto access = match ? match->row->access : HostAccess::paired;
    std::string parameter;
    if (match) parameter = match->parameter;
    response = co_await self->routeContext_->refusal(access, *request, std::move(parameter));
    if (match && !response) {
      ChannelRequest channel{match->row->kind, match->parameter,
                             bearerToken(request->header("Authorization")).value_or("")};
      auto upgrading = upgradeAndRun(self, std::move(*request), connection, std::move(channel));
      co_await std::move(upgrading);
      co_return;
    }
  }

  if (!response) {
    // Any request that is no channel upgrade, an authorised upgrade to
    // another path included, is routed like a plain request.
    response = co_await dispatchRoute(self->settings_.routes, *self->routeContext_, std::move(*request));
  }
  co_await answerAndClose(self, std::move(*response), connection, control);
}

asio::awaitable<void> HostHTTPServer::upgradeAndRun(std::shared_ptr<HostHTTPServer> self, HTTPRequest request,
                                                    HostStreamConnection connection, ChannelRequest channel) {
  auto switching = WebSocketUpgrade::webSocketUpgradeResponse(request);
  bool upgraded = false;
  std::optional<RecordedChannel> recorded;
  if (switching) {
    // Recorded before the switch goes out: a stop() while the 101 is on its
    // way finds the channel and waits for its going-away close frame, instead
    // of cutting a WebSocket its peer already holds as open.
    // GCC12-COAWAIT: the operation is made in a statement of its own.
    auto recording = self->call(&HostHTTPServer::recordChannel, channel);
    recorded = co_await std::move(recording);
    upgraded = co_await sendResponse(std::move(*switching), connection);
  }
  if (!upgraded) {
    if (recorded) co_await self->forgetChannel(recorded->id);
    // The body never says which header was wrong.
    co_await sendResponse(badRequest(), connection);
    co_await connection.close();
    co_return;
  }
  co_await runRecordedChannel(self, std::move(request), connection, std::move(channel), *recorded);
  co_await connection.close();
}

}  // namespace tessaran
