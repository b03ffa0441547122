/*
 * Tests the file helpers on real files in temporary folders: moving, creation time, listing and
 * narrowing permissions. The helpers report failure through a std::error_code, returned or filled
 * in, so a false code means success. Each test also covers a missing path, which must give an
 * error instead of a plausible result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/file_system/file_system.h"
#include "support/temp_folder.h"

namespace tessaran::file_system {
namespace {

// A file that cannot be opened reads as "", the same as an empty one, so absence is checked
// separately with exists().
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the content can be read back right
// after.
void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(FileSystem, MoveNeverReplacesAnExistingFile) {
  testing::TempFolder folder;
  writeText(folder / "a", "new");
  writeText(folder / "b", "old");
  // The refused move must leave both files as they were, which the next two lines check.
  EXPECT_EQ(moveWithoutReplacing(folder / "a", folder / "b"), std::errc::file_exists);
  EXPECT_EQ(readText(folder / "a"), "new");
  EXPECT_EQ(readText(folder / "b"), "old");

  EXPECT_FALSE(moveWithoutReplacing(folder / "a", folder / "c"));
  EXPECT_FALSE(std::filesystem::exists(folder / "a"));
  EXPECT_EQ(readText(folder / "c"), "new");

  EXPECT_EQ(moveWithoutReplacing(folder / "missing", folder / "d"), std::errc::no_such_file_or_directory);
}

TEST(FileSystem, CreationTimeIsNowForANewFileAndFailsForAMissingOne) {
  testing::TempFolder folder;
  // Two seconds of slack on either side, since file timestamps can be coarser than the clock and
  // lag slightly behind it.
  const auto before = Clock::now() - std::chrono::seconds(2);
  writeText(folder / "a", "x");
  std::error_code error;
  auto created = creationTime(folder / "a", error);
  ASSERT_TRUE(created);
  EXPECT_FALSE(error);
  EXPECT_GE(*created, before);
  EXPECT_LE(*created, Clock::now() + std::chrono::seconds(2));

  EXPECT_FALSE(creationTime(folder / "missing", error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST(FileSystem, ListingSkipsHiddenEntriesAndReportsAMissingFolder) {
  testing::TempFolder folder;
  writeText(folder / "events.jsonl", "");
  writeText(folder / ".hidden", "");
  std::filesystem::create_directory(folder / "sub");
  std::error_code error;
  auto entries = listFolder(folder.path(), error);
  EXPECT_FALSE(error);
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
    EXPECT_TRUE(entry.creationTime) << entry.name;
  }
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"events.jsonl", "sub"}));

  EXPECT_TRUE(listFolder(folder / "missing", error).empty());
  // An empty list alone could also mean an empty folder; the error tells the two apart.
  EXPECT_TRUE(error);
}

TEST(FileSystem, RestrictToOwnerLeavesReadAndWriteForTheOwnerOnly) {
  testing::TempFolder folder;
  writeText(folder / "a", "x");
  // Starts from 0777, so the result cannot be due to a strict umask.
  std::filesystem::permissions(folder / "a", std::filesystem::perms::all);
  EXPECT_FALSE(restrictToOwner(folder / "a"));
  struct stat info {};
  ASSERT_EQ(stat((folder / "a").c_str(), &info), 0);
  // The wider mask also covers the set-user-ID, set-group-ID and sticky bits, which must be clear.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(restrictToOwner(folder / "missing"));
}

}  // namespace
}  // namespace tessaran::file_system
