/*
 * Serves HTTP sessions from one cache that has no lock of its own, so each access to it goes
 * through strand_. session() and keys() post their work there with runOnStrand, and checkout()
 * builds the key and leaves finding, making and evicting to cache_. Work on the strand holds a
 * shared_ptr to the pool, which therefore has to be owned by one, as create() arranges.
 */
#include "client/http_session_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tessaran {

std::shared_ptr<HTTPSessionPool> HTTPSessionPool::create(asio::any_io_executor executor, HTTPTransportSettings settings,
                                                         ContinuousNow now, std::int64_t maxCachedSessions,
                                                         std::chrono::nanoseconds idleTTL) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<HTTPSessionPool>(
      new HTTPSessionPool(std::move(executor), std::move(settings), std::move(now), maxCachedSessions, idleTTL));
}

std::shared_ptr<HTTPSessionPool> HTTPSessionPool::shared(asio::any_io_executor executor) {
  static std::once_flag once;
  // Never destroyed: no strand may outlive its io_context at exit.
  static std::shared_ptr<HTTPSessionPool>* pool = nullptr;
  // If create() throws, the flag stays unset and the next call tries again with its own executor.
  std::call_once(once, [&] { pool = new std::shared_ptr<HTTPSessionPool>(create(std::move(executor))); });
  return *pool;
}

HTTPSessionPool::HTTPSessionPool(asio::any_io_executor executor, HTTPTransportSettings settings, ContinuousNow now,
                                 std::int64_t maxCachedSessions, std::chrono::nanoseconds idleTTL)
    : strand_(asio::make_strand(std::move(executor))),
      settings_(std::move(settings)),
      now_(std::move(now)),
      cache_(maxCachedSessions, idleTTL) {}

asio::awaitable<std::shared_ptr<HTTPSession>> HTTPSessionPool::session(bool useTLS,
                                                                       std::optional<std::string> fingerprint,
                                                                       bool allowInsecureTLS) {
  return runOnStrand(strand_, [self = shared_from_this(), useTLS, fingerprint = std::move(fingerprint), allowInsecureTLS] {
    return self->checkout(useTLS, fingerprint, allowInsecureTLS);
  });
}

asio::awaitable<std::vector<HTTPSessionKey>> HTTPSessionPool::keys() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    return self->cache_.keys();
  });
}

// Call on strand_ only. The clock is read here, not in session(), so time spent waiting for the
// strand does not age the new stamp.
std::shared_ptr<HTTPSession> HTTPSessionPool::checkout(bool useTLS, std::optional<std::string> fingerprint,
                                                       bool allowInsecureTLS) {
  // Without TLS the fingerprint cannot split the cache: (false, "ab", false) and (false, nullopt,
  // false) give equal keys and share one session.
  HTTPSessionKey key{.useTLS = useTLS,
                     .fingerprint = useTLS ? normalizedFingerprint(fingerprint) : std::nullopt,
                     .allowInsecureTLS = allowInsecureTLS};
  // Retired, not cancelled: a request still running keeps its session alive.
  return cache_.checkout(std::move(key), now_(),
                         [this](const HTTPSessionKey& key) { return std::make_shared<HTTPSession>(key, settings_); });
}

}  // namespace tessaran
