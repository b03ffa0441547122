// Construction, the variable fields, and start, stop and listener failure.

#include "host_services/host_http_server.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/crypto/crypto.h"
#include "host_core/process_output_sanitizer.h"
#include "host_services/detail/host_http_listener.h"
#include "host_services/detail/paced_log_line.h"
#include "models/bonjour.h"
#include "net/host_http_server_error.h"
#include "platform/bonjour/dns_sd_txt_record.h"

namespace tessaran {

std::shared_ptr<HostHTTPServer> HostHTTPServer::create(asio::any_io_executor executor, Collaborators collaborators,
                                                       Settings settings, Builders builders) {
  auto server = std::shared_ptr<HostHTTPServer>(
      new HostHTTPServer(std::move(executor), std::move(collaborators), std::move(settings), std::move(builders)));
  const auto& given = server->collaborators_;
  HostRouteServices services{
      .pairing = given.pairing,
      .inventory = given.inventory,
      .thumbnails = given.thumbnails,
      .commandQueue = given.commandQueue,
      .hidQueue = server->hidQueue_,
      .signalingHub = given.signalingHub,
      .streamRegistry = given.streamRegistry,
      .controlLocks = given.controlLocks,
      .webRTCManager = server->webRTCManager_,
      .security = given.security,
      .iceServers = given.iceServers,
      .hostInfoProvider = given.hostInfoProvider,
  };
  // Checks run in connection tasks, on their own strands: the update is queued
  // on the server's strand before the answer goes out, so a later look finds it.
  auto screenBounds = [weak = std::weak_ptr<HostHTTPServer>(server)](const std::string& udid, WindowBounds bounds) {
    auto self = weak.lock();
    if (!self) return;
    asio::dispatch(self->strand_, [self, udid, bounds] { self->screenBoundsCache_[udid] = bounds; });
  };
  auto recordedBounds = [weak = std::weak_ptr<HostHTTPServer>(server)](
                            std::string udid) -> asio::awaitable<std::optional<WindowBounds>> {
    auto self = weak.lock();
    if (!self) co_return std::nullopt;
    // GCC12-COAWAIT: a capturing lambda made inside the co_await is mangled.
    auto lookup = [self, udid]() -> std::optional<WindowBounds> {
      auto found = self->screenBoundsCache_.find(udid);
      if (found == self->screenBoundsCache_.end()) return std::nullopt;
      return found->second;
    };
    auto onStrand = runOnStrand(self->strand_, std::move(lookup));
    co_return co_await std::move(onStrand);
  };
  server->routeContext_ = std::make_unique<HostRouteContext>(std::move(services), std::move(screenBounds),
                                                             std::move(recordedBounds));
  return server;
}

std::shared_ptr<HostHTTPServer> HostHTTPServer::create(asio::any_io_executor executor, Collaborators collaborators,
                                                       Settings settings) {
  return create(std::move(executor), std::move(collaborators), std::move(settings), Builders{});
}

std::shared_ptr<HostHTTPServer> HostHTTPServer::create(asio::any_io_executor executor, Collaborators collaborators) {
  return create(std::move(executor), std::move(collaborators), Settings{}, Builders{});
}

HostHTTPServer::HostHTTPServer(asio::any_io_executor executor, Collaborators collaborators, Settings settings,
                               Builders builders)
    : Actor(asio::make_strand(executor)),
      executor_(executor),
      collaborators_(std::move(collaborators)),
      settings_(std::move(settings)),
      bindMode_(collaborators_.bindMode),
      bonjourInfo_(collaborators_.bonjourInfo),
      capLines_(PacedLogLine::create({.log = httpLogger_,
                                      .kinds = {{"new connection closed", "new connections closed"},
                                                {"stalled connection closed", "stalled connections closed"},
                                                {"wait for room", "waits for room"}},
                                      .clock = settings_.clock,
                                      .sleep = settings_.sleep,
                                      .executor = executor})),
      failureLines_(PacedLogLine::create(
          {.log = httpLogger_, .clock = settings_.clock, .sleep = settings_.sleep, .executor = executor})),
      channelEnded_(strand_, asio::steady_timer::time_point::max()) {
  // The command route and socket use this HID queue; a session manager built
  // here gets a second one, so that the two paths throttle independently.
  if (builders.makeHIDQueue) hidQueue_ = builders.makeHIDQueue();
  webRTCManager_ = collaborators_.webRTCManager;
  if (!webRTCManager_) {
    // One log streamer for the manager the server builds; stop() stops its
    // children, so none outlives the server.
    logStreamer_ = SimulatorLogStreamer::create(executor, settings_.logStreamer);
    if (builders.makeSessionManager) {
      auto sessionHIDQueue = builders.makeHIDQueue ? builders.makeHIDQueue() : nullptr;
      webRTCManager_ = builders.makeSessionManager(collaborators_.inventory, collaborators_.commandQueue,
                                                   std::move(sessionHIDQueue), collaborators_.controlLocks,
                                                   logStreamer_);
    }
  }
}

HostHTTPServer::~HostHTTPServer() = default;

asio::awaitable<HostNetworkBinding> HostHTTPServer::bindMode() {
  return run([this] { return bindMode_.load(); });
}

asio::awaitable<std::optional<HostBonjourInfo>> HostHTTPServer::bonjourInfo() {
  return run([this] { return bonjourInfo_; });
}

asio::awaitable<std::optional<HostHTTPServer::ListenerInfo>> HostHTTPServer::listener() {
  return run([this]() -> std::optional<ListenerInfo> {
    if (!listener_) return std::nullopt;
    return ListenerInfo{listener_->transport, listener_->id, listenerPort().value_or(0)};
  });
}

asio::awaitable<std::map<std::string, WindowBounds>> HostHTTPServer::screenBoundsCache() {
  return run([this] { return screenBoundsCache_; });
}

asio::awaitable<std::size_t> HostHTTPServer::openConnectionCount() {
  return run([this] {
    ConnectionsLock lock(connectionsLock_);
    return connections_.size();
  });
}

asio::awaitable<void> HostHTTPServer::updateBindMode(HostNetworkBinding bindMode) {
  return run([this, bindMode] {
    bindMode_.store(bindMode);
    if (auto port = listenerPort()) publishService(*port);
  });
}

asio::awaitable<void> HostHTTPServer::updateBonjourInfo(HostBonjourInfo info) {
  return run([this, info = std::move(info)] {
    bonjourInfo_ = info;
    if (auto port = listenerPort()) publishService(*port);
  });
}

asio::awaitable<HTTPResponse> HostHTTPServer::route(HTTPRequest request) {
  return call(&HostHTTPServer::dispatchRequest, std::move(request));
}

asio::awaitable<HTTPResponse> HostHTTPServer::dispatchRequest(HTTPRequest request) {
  co_return co_await dispatchRoute(settings_.routes, *routeContext_, std::move(request));
}

asio::awaitable<std::vector<std::uint8_t>> HostHTTPServer::bonjourTXTRecord(std::optional<std::uint16_t> port) {
  return call(&HostHTTPServer::bonjourTXTRecordNow, port);
}

std::vector<std::uint8_t> HostHTTPServer::bonjourTXTRecordNow(std::optional<std::uint16_t> port) const {
  return DNSSDTXTRecord::encode(bonjourTXTEntries(collaborators_.security, bindMode_, bonjourInfo_, port));
}

std::optional<std::uint16_t> HostHTTPServer::listenerPort() const {
  if (!listener_) return std::nullopt;
  return listener_->listener->port;
}

void HostHTTPServer::publishService(std::uint16_t port) {
  if (!listener_) return;
  auto& service = listener_->listener->service;
  service.port = port;
  service.txtRecord = bonjourTXTRecordNow(port);
  if (settings_.advertiser) settings_.advertiser->publish(service);
}

asio::awaitable<std::uint16_t> HostHTTPServer::start(std::optional<std::uint16_t> port) {
  return call(&HostHTTPServer::openListener, port);
}

asio::awaitable<std::uint16_t> HostHTTPServer::start(ListeningSocket opened) {
  return call(&HostHTTPServer::openListenerAhead, std::move(opened));
}

ListenerTLS HostHTTPServer::startingTLS() const {
  using Error = HostHTTPServerError;
  if (listener_ || starting_) throw Error(Error::Case::listenerUnavailable);
  const auto& security = collaborators_.security;
  if (!security.isTLS()) return {};
  return makeListenerTLS(*security.identity(), settings_.connectionExecutors.size());
}

asio::awaitable<std::uint16_t> HostHTTPServer::openListener(std::optional<std::uint16_t> port) {
  auto tls = startingTLS();
  const auto address = asio::ip::make_address(settings_.listenAddress);
  ListeningSocket::Step failed = ListeningSocket::Step::socket;
  int error = 0;
  const auto& loops = settings_.connectionExecutors;
  auto opened = ListeningSocket::tryOpen(address, port.value_or(0), failed, error, loops.empty() ? 1 : loops.size());
  if (!opened) failOpening(failed, error);
  co_return co_await openListenerOn(std::move(*opened), std::move(tls));
}

asio::awaitable<std::uint16_t> HostHTTPServer::openListenerAhead(ListeningSocket opened) {
  auto tls = startingTLS();
  co_return co_await openListenerOn(std::move(opened), std::move(tls));
}

asio::awaitable<std::uint16_t> HostHTTPServer::openListenerOn(ListeningSocket opened, ListenerTLS tls) {
  using Error = HostHTTPServerError;
  starting_ = true;
  struct StartingFlag {
    HostHTTPServer* server;
    ~StartingFlag() { server->starting_ = false; }
  } startingFlag{this};
  const auto generation = stopGeneration_;

  // The first advertisement carries no "port" key: the port is not known yet.
  BonjourService service{.name = collaborators_.serviceName,
                         .type = std::string(TessaranBonjour::serviceType),
                         .txtRecord = bonjourTXTRecordNow(std::nullopt)};
  auto listener = std::make_shared<Listener>(strand_, std::move(service));
  openSiblings(*listener, std::move(opened), std::move(tls));

  const auto id = crypto::randomUUID();
  for (std::size_t index = 0; index < listener->acceptors.size(); ++index) {
    asio::co_spawn(listener->acceptors[index]->strand, runAcceptor(shared_from_this(), listener, index, id),
                   asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       self->httpLogger_.error("listener task failed: " +
                                               ProcessOutputSanitizer::sanitize(e.what(), 160, "unknown error"));
                     }
                   }));
  }

  std::uint16_t bound = 0;
  std::exception_ptr failure;
  try {
    bound = co_await listener->resolution.wait(settings_.listenerReadyTimeout, settings_.sleep);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Nothing may keep listening for a start that failed.
    co_await listener->close();
    std::rethrow_exception(failure);
  }
  // The service goes out with the listener; it is published again below with the port key.
  listener->service.port = bound;
  if (settings_.advertiser) settings_.advertiser->publish(listener->service);
  if (stopGeneration_ != generation) {
    // stop() ran while we waited: it wins.
    co_await listener->close();
    throw Error(Error::Case::listenerUnavailable);
  }
  listener->port = bound;
  // Every loop speaks TLS or none does; the first loop's context never changes.
  const bool speaksTLS = listener->acceptors.front()->tls != nullptr;
  listener_ = ListenerState{speaksTLS ? Transport::tls : Transport::tcp, id, listener};
  publishService(bound);
  if (collaborators_.lifecycleEventHandler) collaborators_.lifecycleEventHandler(ListenerReady{bound});
  co_return bound;
}

asio::awaitable<void> HostHTTPServer::stop() {
  return call(&HostHTTPServer::stopServing);
}

asio::awaitable<void> HostHTTPServer::stopServing() {
  co_await closeListenerAndConnections();
  if (logStreamer_) co_await logStreamer_->stopAll();
}

asio::awaitable<void> HostHTTPServer::closeListenerAndConnections() {
  ++stopGeneration_;
  if (listener_) {
    // Once its sockets are closed, no accept loop admits a connection any more.
    auto listener = listener_->listener;
    auto closing = listener->close();
    co_await std::move(closing);
    if (listener_ && listener_->listener == listener) {
      listener_.reset();
      if (settings_.advertiser) settings_.advertiser->withdraw();
    }
  }
  // The connections open now end with the server (a start while the
  // channels close keeps its own).
  std::vector<std::uint64_t> ending;
  {
    ConnectionsLock lock(connectionsLock_);
    for (const auto& [id, connection] : connections_) ending.push_back(id);
  }
  // Open WebSockets first say they are going away (1001), each loop in its
  // own order (the signaling socket leaves the hub first), as long as their
  // peers take the close frames in time.
  if (!channels_.empty()) {
    ++channelsGoingAway_;
    for (auto& [id, record] : channels_) record.close.request(WebSocketCloseCode::goingAway);
    SleepFunction sleep = settings_.sleep;
    if (!sleep) sleep = steadySleep();
    // GCC12-COAWAIT: the race is made in a statement of its own; as
    // temporaries inside the co_await its arguments could be destroyed twice.
    auto ended = withDeadline(channelsEnded(shared_from_this()), kGoingAwayGrace, std::move(sleep));
    co_await std::move(ended);
    --channelsGoingAway_;
  }
  // Every other connection, and a channel whose peer did not take its close
  // frame, sees its socket fail and finishes.
  {
    ConnectionsLock lock(connectionsLock_);
    for (const auto id : ending) {
      auto found = connections_.find(id);
      if (found == connections_.end() || found->second.aborted) continue;
      found->second.aborted = true;
      abortConnection(found->second);
    }
  }
  // What the limits held back is told now, and no wait for its turn outlives the stop.
  capLines_->flush();
  failureLines_->flush();
  if (collaborators_.lifecycleEventHandler) collaborators_.lifecycleEventHandler(ListenerStopped{});
}

asio::awaitable<void> HostHTTPServer::channelsEnded(std::shared_ptr<HostHTTPServer> self) {
  // The timer never expires: a channel's end cancels the waits on it. The
  // same wait ends when this coroutine is cancelled (the grace ran out).
  while (!self->channels_.empty()) {
    co_await self->channelEnded_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<void> HostHTTPServer::handleListenerFailure(std::error_code error, std::string listenerID) {
  return call(&HostHTTPServer::handleListenerFailureNow, error, std::move(listenerID));
}

void HostHTTPServer::handleListenerFailureNow(std::error_code error, const std::string& listenerID) {
  if (!listener_ || listener_->id != listenerID) return;
  const auto message = "listener failed: " + ProcessOutputSanitizer::sanitize(error.message(), 160, "unknown error");
  httpLogger_.error(message, LogMetadata{});
  listener_->listener->cancel();
  listener_.reset();
  if (settings_.advertiser) settings_.advertiser->withdraw();
  if (collaborators_.lifecycleEventHandler) collaborators_.lifecycleEventHandler(ListenerFailed{message});
}

}  // namespace tessaran
