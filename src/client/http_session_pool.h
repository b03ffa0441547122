// http_session_pool.h: the client's HTTP sessions, one per combination of
// TLS use, pinned fingerprint and effective insecure switch, kept for reuse
// so that requests to the same host resume its TLS session (a warm-up then
// pays the handshake for the request that follows it).
//
// Actor: every operation runs on the pool's strand; call it from any
// executor. A checkout first drops the sessions not checked out for more
// than idleTTL (300 s; one used exactly 300 s ago stays), then returns the
// session of the key, made on a miss; after an insertion beyond
// maxCachedSessions (24) the least recently checked-out sessions go (equal
// times by key text). A session that leaves the pool is only retired: no
// later checkout returns it, and requests already running on it finish;
// it is freed with its last holder.
//
// HTTPSessionPool::shared() is the process's pool, made on first use with
// the system's resolver and trust roots and the continuous clock; tests make
// their own with create().
//
//   auto session = co_await HTTPSessionPool::shared(executor)->session(true, fingerprint, insecure);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/async/strand_actor.h"
#include "base/clock/clock.h"
#include "client/http_session.h"
#include "client/idle_session_cache.h"

namespace tessaran {

class HTTPSessionPool : public std::enable_shared_from_this<HTTPSessionPool> {
 public:
  static constexpr std::int64_t kMaxCachedSessions = 24;
  static constexpr std::chrono::seconds kIdleTTL{300};

  static std::shared_ptr<HTTPSessionPool> create(asio::any_io_executor executor, HTTPTransportSettings settings = {},
                                                 ContinuousNow now = ContinuousClock::now,
                                                 std::int64_t maxCachedSessions = kMaxCachedSessions,
                                                 std::chrono::nanoseconds idleTTL = kIdleTTL);
  // Built on the first call with that call's executor.
  static std::shared_ptr<HTTPSessionPool> shared(asio::any_io_executor executor);

  // `fingerprint` as the caller has it (normalised here, dropped without TLS);
  // `allowInsecureTLS` is the effective switch (effectiveAllowInsecureTLS).
  asio::awaitable<std::shared_ptr<HTTPSession>> session(bool useTLS, std::optional<std::string> fingerprint,
                                                        bool allowInsecureTLS);

  // The keys held now, in no particular order.
  asio::awaitable<std::vector<HTTPSessionKey>> keys();

 private:
  HTTPSessionPool(asio::any_io_executor executor, HTTPTransportSettings settings, ContinuousNow now,
                  std::int64_t maxCachedSessions, std::chrono::nanoseconds idleTTL);

  std::shared_ptr<HTTPSession> checkout(bool useTLS, std::optional<std::string> fingerprint, bool allowInsecureTLS);

  Strand strand_;
  HTTPTransportSettings settings_;
  ContinuousNow now_;
  IdleSessionCache<HTTPSessionKey, HTTPSessionKeyHash, std::shared_ptr<HTTPSession>> cache_;  // strand_ only
};

}  // namespace tessaran
