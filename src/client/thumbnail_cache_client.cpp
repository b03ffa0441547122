/*
 * Keeps thumbnails as one file per key in a flat folder, using each file's modification time as
 * its age, with no separate index. The public operations are queued on a strand and run there one
 * at a time, which also guards the tagged_ flag. File errors are mostly absorbed: a load that
 * fails is a miss and a store that fails leaves the cache without the new entry. The client at the
 * end wraps these operations as plain callables.
 */
#include "client/thumbnail_cache_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "base/async/ready.h"
#include "base/async/strand_actor.h"
#include "base/crypto/crypto.h"
#include "client/client_store_file.h"
#include "platform/files/private_files.h"

namespace tessaran {
namespace {

constexpr std::string_view kCacheTagName = "CACHEDIR.TAG";
// The Cache Directory Tagging Specification's signature line starts the file.
constexpr std::string_view kCacheTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag created by Tessaran.\n"
    "# For information about cache directory tags, see https://bford.info/cachedir/\n";

// The modification time of a regular file; nothing for anything else (a
// folder, a link, something missing).
std::optional<std::chrono::system_clock::time_point> regularFileModified(const std::filesystem::path& file) {
  // lstat describes a link itself, where stat would follow it to its target and let a linked file
  // pass as regular.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto sinceEpoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

// Signed: the result is negative when `from` is later than `to`, which callers use to spot files
// dated in the future.
double secondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::shared_ptr<ThumbnailDiskCache> ThumbnailDiskCache::make(asio::any_io_executor executor,
                                                             std::optional<std::filesystem::path> folder, WallNow now) {
  // Must be worked out before the path is moved from. A folder given by the caller is only
  // created, and never tagged later; the default one belongs to the cache.
  const bool owns = !folder;
  std::filesystem::path directory = folder ? std::move(*folder) : defaultDirectory();
  try {
    if (owns) {
      prepareClientFolder(directory);
    } else {
      files::makeDirectories(directory);
    }
  } catch (const std::exception&) {
    // Every operation then finds no folder and ends empty.
  }
  return std::shared_ptr<ThumbnailDiskCache>(
      new ThumbnailDiskCache(std::move(executor), std::move(directory), owns, std::move(now)));
}

ThumbnailDiskCache::ThumbnailDiskCache(asio::any_io_executor executor, std::filesystem::path directory,
                                       bool ownsDirectory, WallNow now)
    : strand_(asio::make_strand(std::move(executor))),
      directory_(std::move(directory)),
      ownsDirectory_(ownsDirectory),
      now_(std::move(now)) {}

std::filesystem::path ThumbnailDiskCache::defaultDirectory() { return clientCacheFolder() / "tessaran-thumbnails"; }

// Hashing turns a key of any length, slashes included, into a single flat name: 64 hex digits plus
// ".jpg", 68 characters.
std::string ThumbnailDiskCache::fileName(std::string_view key) { return crypto::toHex(crypto::sha256(key)) + ".jpg"; }

// Must match what fileName() produces, lower-case digits included, or purging would pass over the
// cache's own files. "CACHEDIR.TAG", at 12 characters, does not match.
bool ThumbnailDiskCache::isCacheFileName(std::string_view name) {
  if (name.size() != 68 || !name.ends_with(".jpg")) return false;
  for (std::size_t index = 0; index < 64; ++index) {
    const char digit = name[index];
    if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) return false;
  }
  return true;
}

asio::awaitable<std::optional<ThumbnailDiskCache::Bytes>> ThumbnailDiskCache::load(std::string key, double maxAge) {
  // The lambda owns the key and a shared pointer to the cache, so both last until the queued work
  // has run.
  return runOnStrand(strand_, [self = shared_from_this(), key = std::move(key), maxAge] { return self->loadNow(key, maxAge); });
}

asio::awaitable<void> ThumbnailDiskCache::store(std::string key, Bytes data) {
  return runOnStrand(strand_, [self = shared_from_this(), key = std::move(key), data = std::move(data)] {
    self->storeNow(key, data);
  });
}

asio::awaitable<void> ThumbnailDiskCache::remove(std::string key) {
  return runOnStrand(strand_, [self = shared_from_this(), key = std::move(key)] {
    const auto file = self->directory_ / fileName(key);
    // Only a regular file is unlinked; an absent entry is simply left, so removing twice does no
    // harm.
    if (regularFileModified(file)) ::unlink(file.c_str());
  });
}

asio::awaitable<void> ThumbnailDiskCache::purge(double maxAge) {
  return runOnStrand(strand_, [self = shared_from_this(), maxAge] { self->purgeNow(maxAge); });
}

std::optional<ThumbnailDiskCache::Bytes> ThumbnailDiskCache::loadNow(const std::string& key, double maxAge) const {
  const auto file = directory_ / fileName(key);
  const auto modified = regularFileModified(file);
  if (!modified) return std::nullopt;
  const double age = secondsBetween(*modified, now_());
  // With a maxAge of 60, a file 60 seconds old is served and one 61 seconds old is deleted. A
  // negative age, as after the clock was set back, also counts as stale, since such a file could
  // otherwise outlive its limit.
  if (age < 0 || age > maxAge) {
    ::unlink(file.c_str());
    return std::nullopt;
  }
  try {
    return files::readFile(file);
  } catch (const std::exception&) {
    // An unreadable file is a miss, but unlike a stale one it stays on disk.
    return std::nullopt;
  }
}

void ThumbnailDiskCache::storeNow(const std::string& key, const Bytes& data) {
  try {
    // Replacing the file atomically keeps a reader from seeing half an image; 0600 limits access
    // to the owner.
    files::writeFileAtomically(directory_ / fileName(key), data, 0600);
  } catch (const std::exception&) {
    return;
  }
  // Reached only after a successful write, so a failed store never tries to tag.
  tagOnce();
}

// Backups skip the whole folder, which holds nothing but copies of what
// the hosts serve. Only a folder of the cache's own is tagged.
void ThumbnailDiskCache::tagOnce() {
  if (tagged_ || !ownsDirectory_) return;
  const auto tag = directory_ / kCacheTagName;
  try {
    // A tag left by an earlier run is kept as it is. The flag is set only past this line, so later
    // stores skip the disk check.
    if (!files::pathExists(tag)) files::writeFileAtomically(tag, kCacheTag, 0600);
    tagged_ = true;
  } catch (const std::exception&) {
    // Tried again with the next store.
  }
}

void ThumbnailDiskCache::purgeNow(double maxAge) const {
  // Read once, so every file in the pass is judged against the same moment.
  const auto now = now_();
  std::error_code error;
  // With the error code, a missing folder ends the purge quietly instead of throwing.
  std::filesystem::directory_iterator entries(directory_, error);
  if (error) return;
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    // The folder may be the caller's, so files not named like cache entries are left alone, as is
    // the tag.
    if (!isCacheFileName(name)) continue;
    const auto modified = regularFileModified(entry.path());
    if (!modified) continue;
    // Compared in seconds as load does, so no maximum age overflows a time point.
    const double age = secondsBetween(*modified, now);
    if (age > maxAge || age < 0) ::unlink(entry.path().c_str());
  }
}

// Each callable holds its own shared pointer, so the cache lives as long as any of them does.
ThumbnailCacheClient ThumbnailCacheClient::live(std::shared_ptr<ThumbnailDiskCache> cache) {
  return {
      .load = [cache](std::string key, double maxAge) { return cache->load(std::move(key), maxAge); },
      .store = [cache](std::string key, Bytes data) { return cache->store(std::move(key), std::move(data)); },
      .remove = [cache](std::string key) { return cache->remove(std::move(key)); },
      .purge = [cache](double maxAge) { return cache->purge(maxAge); },
  };
}

// Every load misses and the other operations finish at once, without touching the disk.
ThumbnailCacheClient ThumbnailCacheClient::preview() {
  return {
      .load = [](std::string, double) { return ready(std::optional<Bytes>()); },
      .store = [](std::string, Bytes) { return done(); },
      .remove = [](std::string) { return done(); },
      .purge = [](double) { return done(); },
  };
}

}  // namespace tessaran
