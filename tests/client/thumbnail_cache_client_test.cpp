/*
 * Exercises the thumbnail disk cache against real temporary folders, with a clock the tests move
 * by hand. Files are stored through the cache, then their modification times are set explicitly,
 * and load or purge compares those times with the clock to decide what to delete. One fixture uses
 * the default folder under a temporary cache home; the other hands the cache a folder already full
 * of things it does not own. The order of storing first and dating second matters, since a store
 * writes the file anew.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "client/thumbnail_cache_client.h"
#include "support/file_inspection.h"
#include "support/run_sync.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using tessaran::testing::folderNames;
using tessaran::testing::modeOf;
using tessaran::testing::runSync;
using tessaran::testing::ScopedEnvironment;
using tessaran::testing::TempFolder;
using tessaran::testing::testContext;
using Bytes = ThumbnailDiskCache::Bytes;

// The origin of the tests' time. File dates and the clock are both expressed relative to it, so
// ages are exact and do not depend on when the tests run.
const std::chrono::system_clock::time_point kStored{std::chrono::seconds(1'800'000'000)};

// Sets access and modification time to whole seconds, dropping any fraction. Links are not
// followed, so dating a link changes the link itself and leaves its target's date alone. A failing
// assertion leaves only this helper, not the calling test.
void setModified(const std::filesystem::path& file, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const timespec times[2] = {
      {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()), 0},
      {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

void writeText(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

// A cache whose clock the test sets, on the default folder of a temporary
// $XDG_CACHE_HOME (put back when the test ends).
class ThumbnailCache : public ::testing::Test {
 protected:
  // Passing no folder makes the cache derive it from the environment, which the members below have
  // already redirected by the time this runs. The clock lambda holds its own share of the counter,
  // so it stays valid for as long as the cache keeps the clock.
  void SetUp() override {
    cache = ThumbnailDiskCache::make(testContext().get_executor(), std::nullopt,
                                     [now = now] { return kStored + std::chrono::seconds(now->load()); });
  }

  // Stores the bytes and dates the file at kStored.
  void storeAt(const std::string& key, const Bytes& data) {
    runSync(cache->store(key, data));
    setModified(fileOf(key), kStored);
  }

  std::filesystem::path fileOf(const std::string& key) const { return cache->directory() / ThumbnailDiskCache::fileName(key); }
  std::optional<Bytes> load(const std::string& key, double maxAge) { return runSync(cache->load(key, maxAge)); }

  // Declaration order matters here: the environment override reads `home`, so `home` must come
  // first. Destruction runs backwards, so the variable is put back before the folder object is
  // destroyed.
  TempFolder home;
  ScopedEnvironment cacheHome{"XDG_CACHE_HOME", home.path().string()};
  std::shared_ptr<std::atomic<long long>> now = std::make_shared<std::atomic<long long>>(0);  // seconds after kStored
  std::shared_ptr<ThumbnailDiskCache> cache;
  const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0xFF, 0xD9};
};

TEST_F(ThumbnailCache, StoresPrivateFilesInATaggedFolderOfItsOwn) {
  EXPECT_EQ(cache->directory(), home.path() / "tessaran-thumbnails");
  storeAt("https://10.77.0.1:4280/thumbnails/ABC", jpeg);
  EXPECT_EQ(load("https://10.77.0.1:4280/thumbnails/ABC", 60), jpeg);

  const auto name = ThumbnailDiskCache::fileName("https://10.77.0.1:4280/thumbnails/ABC");
  EXPECT_TRUE(ThumbnailDiskCache::isCacheFileName(name));
  // The match is exact, so a temporary file left behind by the store would fail it as well.
  EXPECT_THAT(folderNames(cache->directory()), ::testing::UnorderedElementsAre("CACHEDIR.TAG", name));
  EXPECT_EQ(modeOf(cache->directory()), 0700);
  EXPECT_EQ(modeOf(fileOf("https://10.77.0.1:4280/thumbnails/ABC")), 0600);
  EXPECT_TRUE(tessaran::testing::fileText(cache->directory() / "CACHEDIR.TAG")
                  .starts_with("Signature: 8a477f597d28d172789f06886806bc55"));
}

TEST_F(ThumbnailCache, NamesFilesByTheKeysDigest) {
  // The expected name is the SHA-256 digest of "abc" in lower-case hex plus the extension.
  // Changing the hash or its spelling would orphan thumbnails that are already on disk.
  EXPECT_EQ(ThumbnailDiskCache::fileName("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.jpg");
  storeAt("a/b c", jpeg);
  // Keys that differ only in case have different digests, so they stay apart even on a file system
  // that ignores case. Hashing also removes the slash and the space of the key above.
  storeAt("Key", Bytes{1});
  storeAt("key", Bytes{2});
  EXPECT_EQ(load("Key", 60), Bytes{1});
  EXPECT_EQ(load("key", 60), Bytes{2});
  EXPECT_EQ(load("a/b c", 60), jpeg);
  EXPECT_EQ(load("never stored", 60), std::nullopt);
  // Three stored files plus the tag make four. A slash in a key that reached the path would show
  // up here as a subfolder.
  EXPECT_EQ(folderNames(cache->directory()).size(), 4u) << "no subfolder, nothing made for the missing key";
}

TEST_F(ThumbnailCache, LoadDeletesFilesOlderThanTheMaximumAgeOrFromTheFuture) {
  struct Case {
    long long now;  // seconds after the file's date
    double maxAge;
    bool kept;
  };
  // A file is kept while its age lies between 0 and the maximum, both ends included: at 60 s with
  // a maximum of 60 it stays, at 61 s it goes. A negative age means the file's date is ahead of
  // the clock, and counts as expired.
  const std::vector<Case> cases = {
      {0, 0, true},        // age 0 is not older than 0
      {1, 0, false},       // older than the current instant
      {60, 60, true},
      {61, 60, false},
      {-1, 60, false},     // a date in the future
  };
  for (const auto& testCase : cases) {
    // Stored afresh in each round, because the round before may have deleted the file.
    storeAt("thumb", jpeg);
    now->store(testCase.now);
    EXPECT_EQ(load("thumb", testCase.maxAge).has_value(), testCase.kept) << testCase.now << " " << testCase.maxAge;
    EXPECT_EQ(std::filesystem::exists(fileOf("thumb")), testCase.kept);
    // Moving the clock back to the file's own date would make a surviving file loadable again, so
    // this tells a real deletion from a load that merely hid the file.
    now->store(0);
    EXPECT_EQ(load("thumb", 60).has_value(), testCase.kept) << "a second load finds no file";
  }
}

TEST_F(ThumbnailCache, RemoveTakesOnlyTheKeysFile) {
  storeAt("one", jpeg);
  storeAt("two", jpeg);
  runSync(cache->remove("one"));
  // Removing a key whose file is already gone must be harmless, and must not touch the other key's
  // file.
  runSync(cache->remove("one"));
  EXPECT_EQ(load("one", 60), std::nullopt);
  EXPECT_EQ(load("two", 60), jpeg);
}

// The cache's folder may hold what is not the cache's: a caller's folder, or
// things a user put there. Purge and expiry touch only the cache's files.
class ThumbnailCacheAmongForeignFiles : public ::testing::Test {
 protected:
  // Fills the folder with near misses of the cache's naming rule: an upper-case digest, 63 digits
  // instead of 64, another extension. Two more entries have a perfectly valid name but are a
  // folder and a link, so the name alone cannot be what decides a deletion.
  void SetUp() override {
    cache = ThumbnailDiskCache::make(testContext().get_executor(), shared.path(),
                                     [now = now] { return kStored + std::chrono::seconds(now->load()); });
    elsewhere = outside.path() / "precious.jpg";
    writeText(elsewhere, "keep me");
    const auto lookalike = std::string(64, 'a') + ".jpg";
    writeText(shared / "notes.txt", "mine");
    writeText(shared / ".hidden", "mine");
    writeText(shared / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
    writeText(shared / (std::string(64, 'A') + ".jpg"), "upper-case digest");
    writeText(shared / (std::string(63, 'a') + ".jpg"), "short digest");
    writeText(shared / (std::string(64, 'a') + ".jpeg"), "other extension");
    std::filesystem::create_directory(shared / (std::string(64, 'b') + ".jpg"));
    std::filesystem::create_symlink(elsewhere, shared / lookalike);
    // Runs after everything is in place, so each foreign entry is a day old and well past the ages
    // used below. The link gets the old date itself; its target lies in the other folder and is
    // dated separately.
    for (const auto& entry : std::filesystem::directory_iterator(shared.path())) {
      setModified(entry.path(), kStored - 24h);
    }
    setModified(elsewhere, kStored - 24h);
  }

  TempFolder shared;
  TempFolder outside;
  std::filesystem::path elsewhere;
  std::shared_ptr<std::atomic<long long>> now = std::make_shared<std::atomic<long long>>(0);
  std::shared_ptr<ThumbnailDiskCache> cache;
};

TEST_F(ThumbnailCacheAmongForeignFiles, PurgeDeletesOnlyTheCachesExpiredFiles) {
  runSync(cache->store("old", Bytes{1}));
  setModified(cache->directory() / ThumbnailDiskCache::fileName("old"), kStored - 10s);
  runSync(cache->store("fresh", Bytes{2}));
  setModified(cache->directory() / ThumbnailDiskCache::fileName("fresh"), kStored);
  runSync(cache->store("future", Bytes{3}));
  setModified(cache->directory() / ThumbnailDiskCache::fileName("future"), kStored + 5s);
  // Taken after the stores, so the list holds the foreign entries as well as the three cache
  // files. Expectations are formed by erasing names from it, which means any other loss or
  // addition fails.
  const auto before = folderNames(shared.path());

  // With the clock at `kStored` the ages are 10, 0 and -5 seconds. A limit of 5 removes the first
  // as too old and the last as dated in the future.
  runSync(cache->purge(5));

  auto expected = before;
  std::erase(expected, ThumbnailDiskCache::fileName("old"));
  std::erase(expected, ThumbnailDiskCache::fileName("future"));
  EXPECT_EQ(folderNames(shared.path()), expected);
  EXPECT_EQ(tessaran::testing::fileText(elsewhere), "keep me");
  EXPECT_EQ(modeOf(shared.path()), modeOf(outside.path())) << "a caller's folder keeps its mode";

  runSync(cache->purge(0));
  EXPECT_EQ(folderNames(shared.path()), expected) << "age 0 stays; nothing foreign goes, however old";
  // One second later the remaining file has age 1, which is more than 0, so the same purge now
  // takes it.
  now->store(1);
  runSync(cache->purge(0));
  std::erase(expected, ThumbnailDiskCache::fileName("fresh"));
  EXPECT_EQ(folderNames(shared.path()), expected);
}

TEST_F(ThumbnailCacheAmongForeignFiles, ExpiryNeverFollowsALinkNorRemovesAFolder) {
  // Keys whose files are a link and a folder: planted under the digest names.
  const auto linked = shared / ThumbnailDiskCache::fileName("linked");
  const auto folder = shared / ThumbnailDiskCache::fileName("folder");
  std::filesystem::create_symlink(elsewhere, linked);
  std::filesystem::create_directory(folder);
  // The link's target is a day old, so a load that followed the link would judge it expired and
  // could delete it, or would hand out foreign bytes.
  EXPECT_EQ(runSync(cache->load("linked", 1)), std::nullopt);
  EXPECT_EQ(runSync(cache->load("folder", 1)), std::nullopt);
  runSync(cache->remove("linked"));
  runSync(cache->remove("folder"));
  // `is_symlink` looks at the entry itself, so it would notice the link being removed or replaced
  // by a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(tessaran::testing::fileText(elsewhere), "keep me");
  EXPECT_THAT(folderNames(shared.path()), ::testing::Contains("CACHEDIR.TAG"));
}

// The preview accepts a store but keeps nothing, so the load that follows is a miss. Removing and
// purging must still complete.
TEST(ThumbnailCacheClient, PreviewNeverReturnsBytes) {
  const auto client = ThumbnailCacheClient::preview();
  runSync(client.store("key", Bytes{1, 2}));
  EXPECT_EQ(runSync(client.load("key", 60)), std::nullopt);
  runSync(client.remove("key"));
  runSync(client.purge(0));
}

}  // namespace
}  // namespace tessaran
