#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/files/private_files.h"
#include "support/temp_folder.h"

namespace tessaran::files {
namespace {

using namespace std::chrono_literals;
using tessaran::testing::TempFolder;
using Clock = std::chrono::system_clock;

enum class Kind { file, link, folder, otherOwnersFile };

// Sets the last change of the entry itself (a link, not its target).
void setChanged(const std::filesystem::path& path, Clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const timespec times[2] = {
      {.tv_sec = seconds.count(), .tv_nsec = std::chrono::nanoseconds(since - seconds).count()},
      {.tv_sec = seconds.count(), .tv_nsec = std::chrono::nanoseconds(since - seconds).count()},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(StaleTemporaryFiles, RemovesOnlyItsOwnOldTemporaryFiles) {
  const auto cutoff = Clock::now() - 1h;
  const auto before = cutoff - 1min;
  const auto after = cutoff + 1min;
  struct Case {
    const char* name;
    Kind kind;
    Clock::time_point changed;
    bool removed;
  };
  const Case cases[] = {
      {".pairing-state-AB12.json.0123456789ab.tmp", Kind::file, before, true},
      {"..hidden.0123456789ab.tmp", Kind::file, before, true},  // the temporary file of ".hidden"
      {".pairing-state-AB12.json.fedcba987654.tmp", Kind::file, after, false},  // a write under way
      {"pairing-state-AB12.json", Kind::file, before, false},                    // the state itself
      {"pairing-state-AB12.json.0123456789ab.tmp", Kind::file, before, false},   // no leading dot
      {".state.json.0123456789AB.tmp", Kind::file, before, false},               // upper-case hex
      {".state.json.0123456789a.tmp", Kind::file, before, false},                // 11 digits
      {".state.json.0123456789abc.tmp", Kind::file, before, false},              // 13 digits
      {".state.json.0123456789ag.tmp", Kind::file, before, false},               // not hex
      {".state.json-0123456789ab.tmp", Kind::file, before, false},               // no dot before the digits
      {".state.json.0123456789ab.tmp~", Kind::file, before, false},
      {".state.json.0123456789ab.temp", Kind::file, before, false},
      {".state.json.0123456789ab.TMP", Kind::file, before, false},
      {"..0123456789ab.tmp", Kind::file, before, false},  // no name inside
      {".0123456789ab.tmp", Kind::file, before, false},
      {".linked.json.0123456789ab.tmp", Kind::link, before, false},
      {".folder.json.0123456789ab.tmp", Kind::folder, before, false},
      {".foreign.json.0123456789ab.tmp", Kind::otherOwnersFile, before, false},
  };

  TempFolder folder;
  const auto target = folder / "link-target";
  writeText(target, "kept");
  setChanged(target, before);
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    const auto path = folder / c.name;
    switch (c.kind) {
      case Kind::file:
        writeText(path, "state");
        break;
      case Kind::link:
        std::filesystem::create_symlink(target, path);
        break;
      case Kind::folder:
        std::filesystem::create_directory(path);
        break;
      case Kind::otherOwnersFile:
        if (!root) {
          std::cout << "skipping \"" << c.name << "\": making another user's file needs root\n";
          continue;
        }
        writeText(path, "state");
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
        break;
    }
    setChanged(path, c.changed);
  }

  std::size_t expectedRemovals = 0;
  for (const auto& c : cases) expectedRemovals += c.removed ? 1 : 0;
  EXPECT_EQ(removeStaleTemporaryFiles(folder.path(), cutoff), expectedRemovals);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Kind::otherOwnersFile && !root) continue;
    EXPECT_EQ(pathExists(folder / c.name), !c.removed);
  }
  EXPECT_TRUE(pathExists(target));
  // Nothing else in the folder: a missing folder or a file in its place is no failure either.
  EXPECT_EQ(removeStaleTemporaryFiles(folder / "missing", Clock::now()), 0u);
  EXPECT_EQ(removeStaleTemporaryFiles(target, Clock::now()), 0u);
}

// A temporary file as a process killed mid-write before this one started leaves it.
std::filesystem::path plantLeftover(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const auto path = folder / name;
  writeText(path, "left by a process killed mid-write");
  setChanged(path, Clock::now() - 24h);
  return path;
}

TEST(StaleTemporaryFiles, FirstOpenOfAFolderInAProcessSweepsIt) {
  TempFolder folder;
  auto stale = plantLeftover(folder.path(), ".state.json.00112233aabb.tmp");
  writeText(folder / "state.json", "old");
  writeFileAtomically(folder / "state.json", std::string_view("new"));
  EXPECT_FALSE(pathExists(stale));
  EXPECT_EQ(readFile(folder / "state.json"), Bytes({'n', 'e', 'w'}));

  // Later writes into the same folder do not scan it again.
  stale = plantLeftover(folder.path(), ".state.json.00112233aabb.tmp");
  writeFileAtomically(folder / "state.json", std::string_view("newer"));
  ensurePrivateFolder(folder.path());
  EXPECT_TRUE(pathExists(stale));

  // Opening another folder as a private folder sweeps that one.
  const auto secretStale = plantLeftover(folder / "secrets", ".key.0123456789ab.tmp");
  ensurePrivateFolder(folder / "secrets");
  EXPECT_FALSE(pathExists(secretStale));

  // So does the first read from a folder, as a restarted host reads its state.
  const auto readStale = plantLeftover(folder / "read", ".pairing-state.json.0123456789ab.tmp");
  EXPECT_EQ(readFile(folder / "read" / "pairing-state.json"), std::nullopt);
  EXPECT_FALSE(pathExists(readStale));
}

}  // namespace
}  // namespace tessaran::files
