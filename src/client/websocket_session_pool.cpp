/*
 * Hands out the sessions that sockets are opened on and marks those sockets' traffic. A checkout
 * turns the caller's wishes into a key, hops onto the pool's strand and asks the cache there,
 * which makes a session on a miss. A session holds one TLS and one plain HTTPSession for its whole
 * life and opens connections on either without going back to the pool, so it works on after the
 * cache has let it go.
 */
#include "client/websocket_session_pool.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "client/pinned_session_delegate.h"

namespace tessaran {

// Video gives 34 << 2 = 136, anything else 18 << 2 = 72; the shift leaves the two low bits, which
// are not part of the DSCP, at zero.
int trafficClassOf(NetworkServiceType type) {
  // DSCP AF41 = 34, AF21 = 18, in the upper six bits of the byte.
  return (type == NetworkServiceType::video ? 34 : 18) << 2;
}

std::string WebSocketSessionKey::text() const {
  return fingerprint.value_or("-") + "|" + (allowInsecureTLS ? "true" : "false") + "|" +
         std::to_string(timeoutSeconds) + "|" + std::to_string(networkServiceTypeRaw);
}

// Folds in each field that operator== compares. A field added to the key belongs here too, or keys
// that differ only in it all collide.
std::size_t WebSocketSessionKeyHash::operator()(const WebSocketSessionKey& key) const noexcept {
  std::size_t hash = std::hash<bool>{}(key.fingerprint.has_value());
  if (key.fingerprint) hash = hash * 31 + std::hash<std::string>{}(*key.fingerprint);
  hash = hash * 31 + std::hash<bool>{}(key.allowInsecureTLS);
  hash = hash * 31 + std::hash<std::int64_t>{}(key.timeoutSeconds);
  return hash * 31 + std::hash<std::int64_t>{}(key.networkServiceTypeRaw);
}

// The result lies between 10 and 86400: 8 s gives 10, 10.2 s gives 11 and two days give 86400.
// Time-outs of 8 s and 10 s therefore lead to the same key and share a session.
std::int64_t webSocketTimeoutSeconds(std::chrono::nanoseconds timeout) {
  const double seconds = std::ceil(std::chrono::duration<double>(timeout).count());
  // The callers pass small fixed time-outs; anything out of range counts as the floor.
  if (!std::isfinite(seconds) || seconds < 10 || seconds > 86400.0) return seconds > 86400.0 ? 86400 : 10;
  return static_cast<std::int64_t>(seconds);
}

// Both HTTPSessions are built from key_ and settings_, so those two members must stay declared
// before them: initialisation follows the order of declaration, not of this list.
WebSocketSession::WebSocketSession(WebSocketSessionKey key, HTTPTransportSettings settings)
    : key_(std::move(key)),
      settings_(std::move(settings)),
      secure_(std::make_shared<HTTPSession>(
          HTTPSessionKey{.useTLS = true, .fingerprint = key_.fingerprint, .allowInsecureTLS = key_.allowInsecureTLS},
          settings_)),
      plain_(std::make_shared<HTTPSession>(HTTPSessionKey{.useTLS = false, .allowInsecureTLS = key_.allowInsecureTLS},
                                           settings_)) {}

asio::awaitable<HTTPSessionConnection> WebSocketSession::openConnection(bool useTLS, std::string host,
                                                                        std::uint16_t port) {
  // Stays empty when the raw value is -1 (no service type asked for); no marking is requested
  // then.
  std::function<void(asio::ip::tcp::socket&)> mark;
  if (key_.networkServiceTypeRaw >= 0) {
    const int trafficClass = trafficClassOf(static_cast<NetworkServiceType>(key_.networkServiceTypeRaw));
    // Captures the number alone, so the callback does not depend on this session's lifetime.
    mark = [trafficClass](asio::ip::tcp::socket& socket) {
      std::error_code ignored;
      // The address family decides which of the two socket options applies.
      const auto endpoint = socket.local_endpoint(ignored);
      // Best effort: a refused marking leaves the traffic unmarked.
      if (endpoint.address().is_v6()) {
        ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof trafficClass);
      } else {
        ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_TOS, &trafficClass, sizeof trafficClass);
      }
    };
  }
  auto& session = useTLS ? secure_ : plain_;
  return session->openConnection(std::move(host), port, timeout(), std::move(mark));
}

std::shared_ptr<WebSocketSessionPool> WebSocketSessionPool::create(asio::any_io_executor executor,
                                                                   HTTPTransportSettings settings, ContinuousNow now) {
  // The constructor is private, which rules out make_shared; session() and keys() need a shared
  // owner for shared_from_this().
  return std::shared_ptr<WebSocketSessionPool>(
      new WebSocketSessionPool(std::move(executor), std::move(settings), std::move(now)));
}

std::shared_ptr<WebSocketSessionPool> WebSocketSessionPool::shared(asio::any_io_executor executor) {
  static std::once_flag once;
  // Never destroyed: no strand may outlive its io_context at exit.
  static std::shared_ptr<WebSocketSessionPool>* pool = nullptr;
  // Only the first caller's executor is used; later calls get the same pool whatever executor they
  // pass.
  std::call_once(once, [&] { pool = new std::shared_ptr<WebSocketSessionPool>(create(std::move(executor))); });
  return *pool;
}

WebSocketSessionPool::WebSocketSessionPool(asio::any_io_executor executor, HTTPTransportSettings settings,
                                           ContinuousNow now)
    : strand_(asio::make_strand(std::move(executor))),
      settings_(std::move(settings)),
      now_(std::move(now)),
      cache_(kMaxCachedSessions, kIdleTTL) {}

asio::awaitable<std::shared_ptr<WebSocketSession>> WebSocketSessionPool::session(
    std::optional<std::string> fingerprint, bool allowInsecureTLS, std::chrono::nanoseconds timeout,
    std::optional<NetworkServiceType> networkServiceType) {
  WebSocketSessionKey key{
      .fingerprint = normalizedFingerprint(fingerprint),
      .allowInsecureTLS = allowInsecureTLS,
      .timeoutSeconds = webSocketTimeoutSeconds(timeout),
      .networkServiceTypeRaw = networkServiceType ? static_cast<std::int64_t>(*networkServiceType) : -1,
  };
  // The captured self keeps the pool alive until the strand has run the checkout. The clock is
  // read there too, at the moment of the checkout and not of the call.
  return runOnStrand(strand_, [self = shared_from_this(), key = std::move(key)] {
    return self->cache_.checkout(key, self->now_(), [self](const WebSocketSessionKey& key) {
      return std::make_shared<WebSocketSession>(key, self->settings_);
    });
  });
}

asio::awaitable<std::vector<WebSocketSessionKey>> WebSocketSessionPool::keys() {
  return runOnStrand(strand_, [self = shared_from_this()] { return self->cache_.keys(); });
}

}  // namespace tessaran
