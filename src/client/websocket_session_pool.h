// websocket_session_pool.h: the sessions the socket clients open their
// WebSocket tasks on, one per pinned fingerprint, insecure switch, time-out
// (whole seconds, at least 10) and network service type, so that sockets of
// the same kind to the same host share the TLS context, its pinning
// delegate and its cached TLS sessions.
//
// Actor: every operation runs on the pool's strand. A checkout first drops
// the entries not checked out for more than 180 s (one used exactly 180 s
// ago stays), then returns the key's session, made on a miss; after an
// insertion beyond 12 entries the least recently checked-out one goes (equal
// times by key text). A session that leaves the pool is only retired: no
// later checkout returns it, while the sockets that hold it, and their
// reconnects, keep using it (a control socket open for an hour is never cut
// because some other checkout ran). It is freed with its last holder.
//
// WebSocketSessionPool::shared() is the process's pool on the continuous
// clock; tests make their own with create().
//
//   auto session = co_await WebSocketSessionPool::shared(executor)->session(fp, insecure, 8s, NetworkServiceType::responsiveData);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "client/http_session.h"
#include "client/idle_session_cache.h"

namespace tessaran {

// The raw values the socket clients ask for; the session marks its sockets'
// traffic with the matching DSCP class.
enum class NetworkServiceType : std::int64_t {
  video = 2,           // AF41
  responsiveData = 6,  // AF21
};

// The IP traffic class byte (DSCP << 2) for a service type.
int trafficClassOf(NetworkServiceType type);

struct WebSocketSessionKey {
  std::optional<std::string> fingerprint;  // normalised
  bool allowInsecureTLS = false;
  std::int64_t timeoutSeconds = 10;
  std::int64_t networkServiceTypeRaw = -1;

  bool operator==(const WebSocketSessionKey&) const = default;
  // "-|false|10|6": breaks ties when entries are evicted.
  std::string text() const;
};

struct WebSocketSessionKeyHash {
  std::size_t operator()(const WebSocketSessionKey& key) const noexcept;
};

// Whole seconds rounded up, at least 10.
std::int64_t webSocketTimeoutSeconds(std::chrono::nanoseconds timeout);

class WebSocketSession {
 public:
  WebSocketSession(WebSocketSessionKey key, HTTPTransportSettings settings);

  const WebSocketSessionKey& key() const noexcept { return key_; }
  std::chrono::seconds timeout() const noexcept { return std::chrono::seconds(key_.timeoutSeconds); }
  const HTTPTransportSettings& settings() const noexcept { return settings_; }

  // Connects (TLS for "wss", with the key's pinning delegate inside the
  // handshake), each step bounded by the key's time-out, with the socket's
  // traffic class set from the service type.
  asio::awaitable<HTTPSessionConnection> openConnection(bool useTLS, std::string host, std::uint16_t port);

 private:
  WebSocketSessionKey key_;
  HTTPTransportSettings settings_;
  std::shared_ptr<HTTPSession> secure_;
  std::shared_ptr<HTTPSession> plain_;
};

class WebSocketSessionPool : public std::enable_shared_from_this<WebSocketSessionPool> {
 public:
  static constexpr std::int64_t kMaxCachedSessions = 12;
  static constexpr std::chrono::seconds kIdleTTL{180};

  static std::shared_ptr<WebSocketSessionPool> create(asio::any_io_executor executor,
                                                      HTTPTransportSettings settings = {},
                                                      ContinuousNow now = ContinuousClock::now);
  static std::shared_ptr<WebSocketSessionPool> shared(asio::any_io_executor executor);

  // `fingerprint` as the caller has it; `allowInsecureTLS` the effective switch.
  asio::awaitable<std::shared_ptr<WebSocketSession>> session(std::optional<std::string> fingerprint,
                                                             bool allowInsecureTLS, std::chrono::nanoseconds timeout,
                                                             std::optional<NetworkServiceType> networkServiceType);

  // The keys held now, in no particular order.
  asio::awaitable<std::vector<WebSocketSessionKey>> keys();

 private:
  WebSocketSessionPool(asio::any_io_executor executor, HTTPTransportSettings settings, ContinuousNow now);

  Strand strand_;
  HTTPTransportSettings settings_;
  ContinuousNow now_;
  IdleSessionCache<WebSocketSessionKey, WebSocketSessionKeyHash, std::shared_ptr<WebSocketSession>> cache_;  // strand_ only
};

}  // namespace tessaran
