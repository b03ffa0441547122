// idle_session_cache.h: the bookkeeping both client session pools share:
// entries keyed by value, each stamped with its last checkout. A checkout
// first drops the entries idle for more than the TTL (one used exactly TTL
// ago stays), then returns the key's value, made on a miss; after an
// insertion beyond the limit the least recently checked-out entries go,
// equal times by the key's text(). Dropping only forgets: holders of a value
// keep it. Not thread-safe; the owning pool serialises it on its strand.
//
//   IdleSessionCache<HTTPSessionKey, HTTPSessionKeyHash, std::shared_ptr<HTTPSession>> cache(24, 300s);
//   auto session = cache.checkout(key, now(), [&](const auto& key) { return std::make_shared<HTTPSession>(key, settings); });
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"

namespace tessaran {

template <class Key, class Hash, class Value>
class IdleSessionCache {
 public:
  IdleSessionCache(std::int64_t maxEntries, std::chrono::nanoseconds idleTTL)
      : maxEntries_(maxEntries), idleTTL_(idleTTL) {}

  template <class Make>
  Value checkout(Key key, ContinuousClock::time_point now, Make make) {
    pruneExpired(now);
    if (auto found = entries_.find(key); found != entries_.end()) {
      found->second.lastUsedAt = now;
      return found->second.value;
    }
    Value value = make(key);
    entries_.emplace(std::move(key), Entry{value, now});
    evictOverflow();
    return value;
  }

  std::vector<Key> keys() const {
    std::vector<Key> keys;
    for (const auto& [key, entry] : entries_) keys.push_back(key);
    return keys;
  }

 private:
  struct Entry {
    Value value;
    ContinuousClock::time_point lastUsedAt;
  };

  void pruneExpired(ContinuousClock::time_point now) {
    const auto cutoff = now - idleTTL_;
    std::erase_if(entries_, [cutoff](const auto& item) { return item.second.lastUsedAt < cutoff; });
  }

  void evictOverflow() {
    if (static_cast<std::int64_t>(entries_.size()) <= maxEntries_) return;
    std::vector<Key> keys = this->keys();
    std::sort(keys.begin(), keys.end(), [this](const Key& a, const Key& b) {
      const auto& first = entries_.at(a).lastUsedAt;
      const auto& second = entries_.at(b).lastUsedAt;
      if (first != second) return first < second;
      return a.text() < b.text();
    });
    const auto excess = static_cast<std::size_t>(static_cast<std::int64_t>(entries_.size()) - maxEntries_);
    for (std::size_t i = 0; i < excess; ++i) entries_.erase(keys[i]);
  }

  std::int64_t maxEntries_;
  std::chrono::nanoseconds idleTTL_;
  std::unordered_map<Key, Entry, Hash> entries_;
};

}  // namespace tessaran
