// The open WebSocket channels: each is recorded by the server, so that stop()
// and the owner's operations can end the channels whose right they remove,
// and runs its loop on its connection's strand.

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "host_core/pairing_records.h"
#include "host_services/host_command_socket.h"
#include "host_services/host_http_server.h"
#include "host_services/host_signaling_socket.h"
#include "host_services/host_video_socket.h"

namespace tessaran {
namespace {

// A loop handed in the settings knows nothing of the server's request to end
// it: it runs until it ends or the request comes, which cancels it; the close
// frame is then the server's.
asio::awaitable<void> runUntilClosed(const SocketChannels& loops, HostStreamConnection connection,
                                     ChannelRequest channel, ChannelCloseRequest close) {
  auto executor = co_await asio::this_coro::executor;
  auto loop = asio::co_spawn(executor, runChannel(loops, connection, std::move(channel)), asio::experimental::deferred);
  auto waiting = asio::co_spawn(executor, close.wait(), asio::experimental::deferred);
  auto [order, loopFailure, waitFailure] =
      co_await asio::experimental::make_parallel_group(std::move(loop), std::move(waiting))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)loopFailure;
  (void)waitFailure;
  if (order[0] != 1) co_return;
  if (auto code = close.requested()) co_await sendCloseFrame(connection, *code);
}

}  // namespace

asio::awaitable<HostHTTPServer::RecordedChannel> HostHTTPServer::recordChannel(ChannelRequest channel) {
  const auto& services = routeContext_->services();
  ChannelRecord record;
  record.channel.kind = channel.kind;
  record.channel.clientID = clientID(channel.token);
  if (channel.kind == ChannelKind::signaling) {
    record.channel.sessionID = channel.parameter;
    std::optional<HostStreamRegistry::Stream> stream;
    if (services.streamRegistry) stream = co_await services.streamRegistry->stream(channel.parameter);
    if (stream) record.channel.udid = stream->udid;
  } else {
    record.channel.udid = channel.parameter;
  }
  RecordedChannel recorded{.id = nextChannelID_++, .close = record.close, .goingAway = channelsGoingAway_ > 0};
  channels_.emplace(recorded.id, std::move(record));
  co_return recorded;
}

asio::awaitable<void> HostHTTPServer::forgetChannel(std::uint64_t channelID) {
  return run([this, channelID] {
    channels_.erase(channelID);
    channelEnded_.cancel();
  });
}

asio::awaitable<void> HostHTTPServer::runRecordedChannel(std::shared_ptr<HostHTTPServer> self, HTTPRequest request,
                                                         HostStreamConnection connection, ChannelRequest channel,
                                                         RecordedChannel recorded) {
  const ChannelCloseRequest close = recorded.close;

  // The right was checked before the channel was recorded: an owner's
  // operation in between would have missed it. Checked once more now, any
  // later operation finds the record. The simulator was listed by that
  // first check: only the right can have changed in between that matters.
  std::optional<HTTPResponse> refusal;
  if (const auto match = matchChannel(self->settings_.channelRoutes, request.path)) {
    refusal = co_await self->routeContext_->refusal(match->row->access, request, match->parameter, true);
  }
  if (refusal) close.request(WebSocketCloseCode::policyViolation);
  // A stop that was under way when the channel was recorded asked the
  // channels open then to go away; this one goes too. A later stop finds it.
  if (recorded.goingAway) close.request(WebSocketCloseCode::goingAway);

  try {
    if (close.requested()) {
      co_await sendCloseFrame(connection, *close.requested());
    } else if (channel.kind == ChannelKind::command && !self->settings_.channels.command) {
      CommandSocketSettings socket{.idleTimeout = self->settings_.commandSocketIdleTimeout,
                                   .sleep = self->settings_.sleep,
                                   .clock = self->settings_.clock,
                                   .close = close};
      co_await runCommandSocket(*self->routeContext_, connection, std::move(channel.parameter),
                                std::move(channel.token), std::move(socket));
    } else if (channel.kind == ChannelKind::signaling && !self->settings_.channels.signaling) {
      SignalingSocketSettings socket{.idleTimeout = self->settings_.signalingSocketIdleTimeout,
                                     .sleep = self->settings_.sleep,
                                     .clock = self->settings_.clock,
                                     .close = close};
      co_await runSignalingSocket(*self->routeContext_, connection, std::move(channel.parameter), std::move(socket));
    } else if (channel.kind == ChannelKind::video && !self->settings_.channels.video) {
      VideoSocketSettings socket{
          .channel = {.sleep = self->settings_.sleep, .clock = self->settings_.clock, .close = close}};
      co_await runVideoSocket(*self->routeContext_, connection, std::move(channel.parameter), std::move(socket));
    } else {
      co_await runUntilClosed(self->settings_.channels, connection, std::move(channel), close);
    }
  } catch (const std::exception&) {
    // Channel loops report nothing; whatever escapes one only ends it.
  }
  co_await self->forgetChannel(recorded.id);
}

void HostHTTPServer::closeChannels(const std::function<bool(const OpenChannel&)>& matches) {
  for (auto& [id, record] : channels_) {
    if (matches(record.channel)) record.close.request(WebSocketCloseCode::policyViolation);
  }
}

asio::awaitable<std::vector<HostHTTPServer::OpenChannel>> HostHTTPServer::openChannels() {
  return run([this] {
    std::vector<OpenChannel> open;
    for (const auto& [id, record] : channels_) open.push_back(record.channel);
    return open;
  });
}

}  // namespace tessaran
