/*
 * Connects the control, signaling and video sockets through one shared preparation, then wraps a
 * receiver in a record of functions. Each live client keeps its settings in a shared immutable
 * block; a connect call passes that block to a coroutine, which runs prepareSocket, gives the
 * request and session to its receiver, starts it and returns closures over it. Those closures
 * share ownership of the receiver, so it lives at least as long as one of them. The preview
 * clients fill the same records without a receiver or any traffic.
 */
#include "client/host_socket_clients.h"

#include <asio/this_coro.hpp>

#include "client/control_websocket_receiver.h"
#include "client/pinned_session_delegate.h"
#include "client/preview_fixtures.h"
#include "client/request_url_checks.h"
#include "client/signaling_websocket_receiver.h"
#include "client/video_websocket_receiver.h"
#include "client/websocket_endpoint_selection.h"
#include "client/websocket_url.h"

namespace tessaran {
namespace {

// Held through a pointer to const, so connects running at the same time can share it without a
// lock. Each connect coroutine holds its own reference and can outlive the client that began it.
struct Settings {
  HostCredentialsStore credentials;
  std::chrono::nanoseconds timeout;
  bool allowInsecureTLS;
  SocketClientEnvironment environment;
};
using SharedSettings = std::shared_ptr<const Settings>;

// What a receiver needs to open its socket: the request with URL and bearer token, and the pooled
// session to run it on. Both are moved into the receiver.
struct PreparedSocket {
  WebSocketRequest request;
  std::shared_ptr<WebSocketSession> session;
};

// The steps the three clients share, up to the upgrade request.
asio::awaitable<PreparedSocket> prepareSocket(SharedSettings settings, HostRef host, std::string path,
                                              NetworkServiceType serviceType) {
  const HostCredentials credentials = settings->credentials.requireCredentials(host);
  // A path the request-path check refuses fails before any traffic, the
  // endpoint probe included.
  if (!sanitizedRequestPath(path)) throw urlError(URLErrorCode::badURL);
  // host and credentials live in this coroutine's frame, so they remain valid for the whole
  // selection even if it refers to them instead of copying.
  auto selecting = selectWebSocketEndpoint(host, credentials, settings->timeout, settings->allowInsecureTLS,
                                           settings->environment.api);
  const HostEndpointCandidate candidate = co_await std::move(selecting);
  URL url = webSocketURL(candidate.endpoint, path);
  // Worked out for the chosen candidate, not once per client, because the result depends on its
  // host and port as well as the client's switch.
  const bool insecure =
      effectiveAllowInsecureTLS(candidate.endpoint.host, candidate.endpoint.port, settings->allowInsecureTLS);
  // The fingerprint comes from the same candidate as the URL, so pin and address belong together;
  // for an http endpoint it is absent.
  auto checkout = settings->environment.pool->session(candidate.fingerprint, insecure, settings->timeout, serviceType);
  auto session = co_await std::move(checkout);
  WebSocketRequest request{.url = std::move(url)};
  addBearerAuthorization(credentials.deviceToken, request);
  co_return PreparedSocket{std::move(request), std::move(session)};
}

// A udid of "A/B" with the socket "video" gives "/v1/simulators/A%2FB/video", still a single
// segment between the fixed parts.
std::string simulatorPath(const std::string& udid, std::string_view socket) {
  // One segment: a udid must not be able to reach another route.
  return "/v1/simulators/" + percentEncodedSegment(udid) + "/" + std::string(socket);
}

asio::awaitable<HostControlSession> connectControl(SharedSettings settings, HostRef host, std::string udid) {
  auto preparing = prepareSocket(settings, std::move(host), simulatorPath(udid, "command"),
                                 NetworkServiceType::responsiveData);
  PreparedSocket prepared = co_await std::move(preparing);
  // The moves leave prepared without its contents; from here the receiver has the request and
  // session.
  auto receiver = ControlWebSocketReceiver::create(settings->environment.executor, std::move(prepared.request),
                                                   std::move(prepared.session), settings->timeout,
                                                   settings->environment.receiver);
  // An error here leaves through the coroutine before a session record exists, so the caller gets
  // either a connected session or an exception, and has nothing to close after a failure.
  co_await receiver->connect();
  co_return HostControlSession{
      .send = [receiver](CommandEnvelope envelope) { return receiver->send(std::move(envelope)); },
      .sendBestEffort = [receiver](CommandEnvelope envelope) { return receiver->sendBestEffort(std::move(envelope)); },
      .close = [receiver] { return receiver->close(); },
  };
}

// Unlike the simulator sockets, the target is passed on as given; prepareSocket checks it and
// resolves it against the chosen endpoint.
asio::awaitable<HostSignalingSession> connectSignaling(SharedSettings settings, HostRef host, std::string target) {
  auto preparing = prepareSocket(settings, std::move(host), std::move(target), NetworkServiceType::responsiveData);
  PreparedSocket prepared = co_await std::move(preparing);
  auto created = SignalingWebSocketReceiver::create(settings->environment.executor, std::move(prepared.request),
                                                    std::move(prepared.session), settings->timeout,
                                                    settings->environment.receiver);
  // A separate reference for the closures, since the message stream is moved out of created below.
  auto receiver = created.receiver;
  co_await receiver->start();
  co_return HostSignalingSession{
      .messages = std::move(created.messages),
      .send = [receiver](SignalingMessage message) { return receiver->send(std::move(message)); },
      .close = [receiver] { return receiver->close(); },
  };
}

// The receiver gets no time-out here; the client's time-out serves only the endpoint selection and
// the session checkout. Errors from those steps still reach the caller, but a returned session
// does not prove that the socket is open.
asio::awaitable<HostVideoSession> connectVideo(SharedSettings settings, HostRef host, std::string udid) {
  auto preparing = prepareSocket(settings, std::move(host), simulatorPath(udid, "video"), NetworkServiceType::video);
  PreparedSocket prepared = co_await std::move(preparing);
  auto created = VideoWebSocketReceiver::create(settings->environment.executor, std::move(prepared.request),
                                                std::move(prepared.session), settings->environment.receiver);
  auto receiver = created.receiver;
  co_await receiver->start();
  co_return HostVideoSession{.frames = std::move(created.frames), .close = [receiver] { return receiver->close(); }};
}

// The session fields must return an awaitable, so an operation without work still needs a
// coroutine to hand back.
asio::awaitable<void> nothing() { co_return; }

asio::awaitable<CommandAck> previewAck() { co_return PreviewFixtures::commandAck(); }

// Both parameters are taken by value because an awaitable starts only when awaited: by then the
// lambda that made it may have returned, and references to its arguments would dangle. An error
// from send passes through to the awaiting caller.
asio::awaitable<void> discardedAck(std::function<asio::awaitable<CommandAck>(CommandEnvelope)> send,
                                   CommandEnvelope envelope) {
  co_await send(std::move(envelope));
}

SharedSettings settingsOf(HostCredentialsStore credentialsStore, std::chrono::nanoseconds timeout,
                          bool allowInsecureTLS, SocketClientEnvironment environment) {
  return std::make_shared<const Settings>(
      Settings{std::move(credentialsStore), timeout, allowInsecureTLS, std::move(environment)});
}

}  // namespace

SocketClientEnvironment SocketClientEnvironment::live(asio::any_io_executor executor) {
  return SocketClientEnvironment{.api = HostAPIEnvironment::live(executor),
                                 .pool = WebSocketSessionPool::shared(executor),
                                 .executor = executor};
}

HostControlSession HostControlSession::make(std::function<asio::awaitable<CommandAck>(CommandEnvelope)> send,
                                            std::function<asio::awaitable<void>(CommandEnvelope)> sendBestEffort,
                                            std::function<asio::awaitable<void>()> close) {
  // The wrapper copies send, so it must be built before send is moved into the record below.
  if (!sendBestEffort) {
    sendBestEffort = [send](CommandEnvelope envelope) { return discardedAck(send, std::move(envelope)); };
  }
  return HostControlSession{std::move(send), std::move(sendBestEffort), std::move(close)};
}

HostControlClient HostControlClient::live(HostCredentialsStore credentialsStore, std::chrono::nanoseconds timeout,
                                          bool allowInsecureTLS, SocketClientEnvironment environment) {
  auto settings = settingsOf(std::move(credentialsStore), timeout, allowInsecureTLS, std::move(environment));
  // This lambda is not a coroutine itself. It copies settings into connectControl's frame, so the
  // awaitable it returns stays valid even if the client is destroyed before the connect ends. A
  // coroutine lambda would read its capture from the closure object instead. The signaling and
  // video clients follow the same pattern.
  return HostControlClient{[settings](HostRef host, std::string udid) {
    return connectControl(settings, std::move(host), std::move(udid));
  }};
}

HostControlClient HostControlClient::preview() {
  // A coroutine lambda is harmless here because it captures nothing that could go away with the
  // closure.
  return HostControlClient{[](HostRef, std::string) -> asio::awaitable<HostControlSession> {
    co_return HostControlSession{
        .send = [](CommandEnvelope) { return previewAck(); },
        .sendBestEffort = [](CommandEnvelope) { return discardedAck([](CommandEnvelope) { return previewAck(); }, {}); },
        .close = [] { return nothing(); },
    };
  }};
}

HostSignalingClient HostSignalingClient::live(HostCredentialsStore credentialsStore, std::chrono::nanoseconds timeout,
                                              bool allowInsecureTLS, SocketClientEnvironment environment) {
  auto settings = settingsOf(std::move(credentialsStore), timeout, allowInsecureTLS, std::move(environment));
  return HostSignalingClient{[settings](HostRef host, std::string target) {
    return connectSignaling(settings, std::move(host), std::move(target));
  }};
}

HostSignalingClient HostSignalingClient::preview() {
  return HostSignalingClient{[](HostRef, std::string) -> asio::awaitable<HostSignalingSession> {
    // The stream needs a strand, made on the executor of whoever awaits the connect, so the
    // preview takes no executor of its own.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The producer is let go unfinished: the stream neither delivers nor ends.
    auto [messages, producer] = MessageStream<SignalingMessage>::make(strand);
    co_return HostSignalingSession{.messages = std::move(messages),
                                   .send = [](SignalingMessage) { return nothing(); },
                                   .close = [] { return nothing(); }};
  }};
}

HostVideoClient HostVideoClient::live(HostCredentialsStore credentialsStore, std::chrono::nanoseconds timeout,
                                      bool allowInsecureTLS, SocketClientEnvironment environment) {
  auto settings = settingsOf(std::move(credentialsStore), timeout, allowInsecureTLS, std::move(environment));
  return HostVideoClient{[settings](HostRef host, std::string udid) {
    return connectVideo(settings, std::move(host), std::move(udid));
  }};
}

HostVideoClient HostVideoClient::preview() {
  return HostVideoClient{[](HostRef, std::string) -> asio::awaitable<HostVideoSession> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto [frames, producer] = MessageStream<std::vector<std::uint8_t>>::make(strand);
    // Finished before the session is returned, so a reader finds the end of the stream without
    // receiving a frame.
    producer.finish();
    co_return HostVideoSession{.frames = std::move(frames), .close = [] { return nothing(); }};
  }};
}

}  // namespace tessaran
