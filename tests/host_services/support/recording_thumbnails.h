// recording_thumbnails.h: a thumbnail manager for the server tests that
// records suspensions, consumers and refreshes, and serves a cache the test
// fills (a refresh of a simulator caches what the test made capturable).
#pragma once

#include <asio/awaitable.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_services/host_server_collaborators.h"

namespace tessaran::testing {

// One mutex guards the event log, the consumer set and both maps, so server coroutines can call in
// while the test thread reads. Nothing suspends while holding it, and the readers return copies.
// Test data takes two paths: cache() changes what is served now, while capturable() only sets what
// a later refresh copies into the cache.
class RecordingThumbnails final : public ThumbnailManager {
 public:
  asio::awaitable<void> suspend(std::string consumer) override {
    std::lock_guard lock(mutex_);
    // An asio awaitable runs only once awaited, so the event marks the await, not the call.
    events_.push_back("suspend " + consumer);
    co_return;
  }
  asio::awaitable<void> resume(std::string consumer) override {
    std::lock_guard lock(mutex_);
    events_.push_back("resume " + consumer);
    co_return;
  }
  asio::awaitable<void> addConsumer(std::string consumer) override {
    std::lock_guard lock(mutex_);
    consumers_.insert(consumer);
    events_.push_back("add " + consumer);
    co_return;
  }
  asio::awaitable<void> removeConsumer(std::string consumer) override {
    std::lock_guard lock(mutex_);
    consumers_.erase(consumer);
    events_.push_back("remove " + consumer);
    co_return;
  }
  asio::awaitable<std::optional<CachedThumbnail>> cachedThumbnail(std::string udid) override {
    std::lock_guard lock(mutex_);
    auto found = cache_.find(udid);
    // A UDID that was never cached is a miss, not an error.
    if (found == cache_.end()) co_return std::nullopt;
    co_return found->second;
  }
  asio::awaitable<void> refreshThumbnails(std::optional<std::set<std::string>> udids, std::uint64_t,
                                          bool force) override {
    std::lock_guard lock(mutex_);
    // Only the first UDID in sorted order is named: a forced refresh of {"B", "A"} logs "refresh
    // A", an unforced one "loop refresh A". Without a set there is no suffix, and the cache stays
    // as it is.
    events_.push_back(std::string(force ? "refresh" : "loop refresh") + (udids ? " " + *udids->begin() : ""));
    if (udids) {
      for (const auto& udid : *udids) {
        // A UDID with nothing capturable keeps its earlier cache entry, if it has one.
        if (auto capture = captures_.find(udid); capture != captures_.end()) cache_[udid] = capture->second;
      }
    }
    co_return;
  }

  // The cache entry now.
  void cache(const std::string& udid, const std::string& jpeg, std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier entry; the string's bytes are taken as they are, without checking that
    // they form a JPEG.
    cache_[udid] = {{jpeg.begin(), jpeg.end()}, Date(std::chrono::seconds(seconds))};
  }
  // What a refresh of this simulator caches.
  void capturable(const std::string& udid, const std::string& jpeg, std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    captures_[udid] = {{jpeg.begin(), jpeg.end()}, Date(std::chrono::seconds(seconds))};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::set<std::string> consumers() {
    std::lock_guard lock(mutex_);
    return consumers_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::set<std::string> consumers_;
  std::map<std::string, CachedThumbnail> cache_;
  std::map<std::string, CachedThumbnail> captures_;
};

}  // namespace tessaran::testing
