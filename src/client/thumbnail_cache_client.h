// thumbnail_cache_client.h: simulator thumbnails kept on the client's disk,
// one "<SHA-256 of the key>.jpg" file per key, valid while its age (now
// minus its modification time) lies between 0 and the reader's maximum age.
//
// The live cache lives in $XDG_CACHE_HOME/tessaran-thumbnails (default
// ~/.cache), a 0700 folder that is no link, tagged with a CACHEDIR.TAG so
// that backups leave it out; files are written atomically, 0600. Removal,
// when a file expires or on purge, only ever takes regular files named as
// the cache names them: a cache pointed at a folder that holds other things
// (a caller's folder) never deletes them, nor folders, nor what a link
// points to. No operation fails: every problem ends as no bytes or no effect.
//
// ThumbnailDiskCache is an actor: its operations run one at a time on its
// strand, so a store and a load of one key never interleave.
//
//   auto cache = dependencies.thumbnailCache();
//   co_await cache.store(url, jpeg);
//   auto bytes = co_await cache.load(url, 60);   // nothing when older than 60 s
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"

namespace tessaran {

class ThumbnailDiskCache : public std::enable_shared_from_this<ThumbnailDiskCache> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // In `folder` itself when one is given (made when missing, otherwise left
  // as it is, and not tagged), else in the user's private cache folder.
  static std::shared_ptr<ThumbnailDiskCache> make(asio::any_io_executor executor,
                                                  std::optional<std::filesystem::path> folder = std::nullopt,
                                                  WallNow now = std::chrono::system_clock::now);

  // clientCacheFolder() / "tessaran-thumbnails".
  static std::filesystem::path defaultDirectory();
  // 64 lower-case hex digits of the SHA-256 of the key's bytes, then ".jpg".
  static std::string fileName(std::string_view key);
  // Whether a file name is one fileName() gives.
  static bool isCacheFileName(std::string_view name);

  const std::filesystem::path& directory() const noexcept { return directory_; }

  asio::awaitable<std::optional<Bytes>> load(std::string key, double maxAge);
  asio::awaitable<void> store(std::string key, Bytes data);
  asio::awaitable<void> remove(std::string key);
  asio::awaitable<void> purge(double maxAge);

 private:
  ThumbnailDiskCache(asio::any_io_executor executor, std::filesystem::path directory, bool ownsDirectory, WallNow now);

  // strand
  std::optional<Bytes> loadNow(const std::string& key, double maxAge) const;
  void storeNow(const std::string& key, const Bytes& data);
  void purgeNow(double maxAge) const;
  void tagOnce();

  asio::strand<asio::any_io_executor> strand_;
  const std::filesystem::path directory_;
  const bool ownsDirectory_;
  const WallNow now_;
  bool tagged_ = false;  // strand
};

struct ThumbnailCacheClient {
  using Bytes = ThumbnailDiskCache::Bytes;

  std::function<asio::awaitable<std::optional<Bytes>>(std::string key, double maxAge)> load;
  std::function<asio::awaitable<void>(std::string key, Bytes data)> store;
  std::function<asio::awaitable<void>(std::string key)> remove;
  std::function<asio::awaitable<void>(double maxAge)> purge;

  // Forwards every operation to `cache`.
  static ThumbnailCacheClient live(std::shared_ptr<ThumbnailDiskCache> cache);
  // load gives nothing; the others do nothing.
  static ThumbnailCacheClient preview();
};

}  // namespace tessaran
