#include "client/http_session_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tessaran {

std::shared_ptr<HTTPSessionPool> HTTPSessionPool::create(asio::any_io_executor executor, HTTPTransportSettings settings,
                                                         ContinuousNow now, std::int64_t maxCachedSessions,
                                                         std::chrono::nanoseconds idleTTL) {
  return std::shared_ptr<HTTPSessionPool>(
      new HTTPSessionPool(std::move(executor), std::move(settings), std::move(now), maxCachedSessions, idleTTL));
}

std::shared_ptr<HTTPSessionPool> HTTPSessionPool::shared(asio::any_io_executor executor) {
  static std::once_flag once;
  // Never destroyed: no strand may outlive its io_context at exit.
  static std::shared_ptr<HTTPSessionPool>* pool = nullptr;
  std::call_once(once, [&] { pool = new std::shared_ptr<HTTPSessionPool>(create(std::move(executor))); });
  return *pool;
}

HTTPSessionPool::HTTPSessionPool(asio::any_io_executor executor, HTTPTransportSettings settings, ContinuousNow now,
                                 std::int64_t maxCachedSessions, std::chrono::nanoseconds idleTTL)
    : strand_(asio::make_strand(std::move(executor))),
      settings_(std::move(settings)),
      now_(std::move(now)),
      maxCachedSessions_(maxCachedSessions),
      idleTTL_(idleTTL) {}

asio::awaitable<std::shared_ptr<HTTPSession>> HTTPSessionPool::session(bool useTLS,
                                                                       std::optional<std::string> fingerprint,
                                                                       bool allowInsecureTLS) {
  return runOnStrand(strand_, [self = shared_from_this(), useTLS, fingerprint = std::move(fingerprint), allowInsecureTLS] {
    return self->checkout(useTLS, fingerprint, allowInsecureTLS);
  });
}

asio::awaitable<std::vector<HTTPSessionKey>> HTTPSessionPool::keys() {
  return runOnStrand(strand_, [self = shared_from_this()] {
    std::vector<HTTPSessionKey> keys;
    for (const auto& [key, entry] : self->cache_) keys.push_back(key);
    return keys;
  });
}

std::shared_ptr<HTTPSession> HTTPSessionPool::checkout(bool useTLS, std::optional<std::string> fingerprint,
                                                       bool allowInsecureTLS) {
  HTTPSessionKey key{.useTLS = useTLS,
                     .fingerprint = useTLS ? normalizedFingerprint(fingerprint) : std::nullopt,
                     .allowInsecureTLS = allowInsecureTLS};
  const auto now = now_();
  pruneExpired(now);
  if (auto found = cache_.find(key); found != cache_.end()) {
    found->second.lastUsedAt = now;
    return found->second.session;
  }
  auto session = std::make_shared<HTTPSession>(key, settings_);
  cache_.emplace(std::move(key), Entry{session, now});
  evictOverflow();
  return session;
}

void HTTPSessionPool::pruneExpired(ContinuousClock::time_point now) {
  const auto cutoff = now - idleTTL_;
  // Retired, not cancelled: a request still running keeps its session alive.
  std::erase_if(cache_, [cutoff](const auto& item) { return item.second.lastUsedAt < cutoff; });
}

void HTTPSessionPool::evictOverflow() {
  if (static_cast<std::int64_t>(cache_.size()) <= maxCachedSessions_) return;
  std::vector<HTTPSessionKey> keys;
  for (const auto& [key, entry] : cache_) keys.push_back(key);
  std::sort(keys.begin(), keys.end(), [this](const HTTPSessionKey& a, const HTTPSessionKey& b) {
    const auto& first = cache_.at(a).lastUsedAt;
    const auto& second = cache_.at(b).lastUsedAt;
    if (first != second) return first < second;
    return a.text() < b.text();
  });
  const auto excess = static_cast<std::size_t>(static_cast<std::int64_t>(cache_.size()) - maxCachedSessions_);
  for (std::size_t i = 0; i < excess; ++i) cache_.erase(keys[i]);
}

}  // namespace tessaran
