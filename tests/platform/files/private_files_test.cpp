/*
 * Checks the helpers for files and folders that only their owner may use. Modes and content are
 * read back from disk after each operation, and several tests start from wide permissions or a
 * symbolic link to show that neither survives or is followed. A missing file is an ordinary result
 * for reading and removing, while other failures arrive as std::system_error.
 */
#include "platform/files/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/file_inspection.h"
#include "support/temp_folder.h"

namespace tessaran::files {
namespace {

using tessaran::testing::TempFolder;
using tessaran::testing::fileText;
using tessaran::testing::folderNames;
using tessaran::testing::modeOf;

// The marker keeps a missing file distinct from an empty one in a failure message.
std::string text(const std::optional<Bytes>& bytes) { return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>"; }

TEST(PrivateFiles, AtomicWriteCreatesOwnerOnlyFileAndReplacesWholeContent) {
  TempFolder folder;
  const auto file = folder / "state.json";
  writeFileAtomically(file, std::string_view("first version, longer"));
  EXPECT_EQ(modeOf(file), 0600u);
  // Shorter than the first text, so leftover bytes would show if the old content were merely
  // overwritten from the start.
  writeFileAtomically(file, std::string_view("second"));
  EXPECT_EQ(text(readFile(file)), "second");
  EXPECT_EQ(modeOf(file), 0600u);
  // Only the file itself remains: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(PrivateFiles, AtomicWriteNarrowsAnOldWiderFileAndIgnoresTheUmask) {
  TempFolder folder;
  const auto file = folder / "secret";
  { std::ofstream(file) << "old"; }
  std::filesystem::permissions(file, std::filesystem::perms::all);
  // With the umask cleared, no bits are masked off for the writer, so 0600 must come from the
  // write itself. The umask belongs to the whole process and is therefore put back straight after.
  mode_t old = ::umask(0);
  writeFileAtomically(file, std::string_view("new"), 0600);
  ::umask(old);
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(PrivateFiles, WriteIntoAMissingFolderFailsAndLeavesNothing) {
  TempFolder folder;
  EXPECT_THROW(writeFileAtomically(folder / "missing" / "file", std::string_view("x")), std::system_error);
  // The failed write must not create the parent folder either.
  EXPECT_FALSE(pathExists(folder / "missing"));
}

TEST(PrivateFiles, ReadingAMissingFileGivesNothingAndALinkIsRefused) {
  TempFolder folder;
  EXPECT_FALSE(readFile(folder / "absent").has_value());
  writeFileAtomically(folder / "target", std::string_view("secret"));
  std::filesystem::create_symlink(folder / "target", folder / "link");
  // Caught by hand rather than with EXPECT_THROW because the error code matters: ELOOP shows that
  // the link itself was refused, not that its target was unreadable.
  try {
    readFile(folder / "link");
    FAIL() << "a link was followed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ELOOP);
  }
}

TEST(PrivateFiles, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
  TempFolder folder;
  writeFileAtomically(folder / "target", std::string_view("keep me"));
  std::filesystem::create_symlink(folder / "target", folder / "link");
  writeFileAtomically(folder / "link", std::string_view("new"));
  // The target keeps its text because the new file takes the place of the link's own name.
  EXPECT_EQ(text(readFile(folder / "target")), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "link"));
  EXPECT_EQ(text(readFile(folder / "link")), "new");
}

TEST(PrivateFiles, PrivateFolderIsMadeWithParentsAndNarrowedTo0700) {
  TempFolder folder;
  const auto nested = folder / "a" / "b";
  ensurePrivateFolder(nested);
  EXPECT_EQ(modeOf(nested), 0700u);
  // The parent made on the way is private as well, not just the last folder.
  EXPECT_EQ(modeOf(folder / "a"), 0700u);
  // Widens the existing folder so that the second call has something to narrow; finding it present
  // is not enough.
  std::filesystem::permissions(nested, std::filesystem::perms::all);
  ensurePrivateFolder(nested);
  EXPECT_EQ(modeOf(nested), 0700u);
}

TEST(PrivateFiles, PrivateFolderRefusesALink) {
  TempFolder folder;
  // The target is a real folder, so the link is the only reason to refuse.
  std::filesystem::create_directory(folder / "real");
  std::filesystem::create_directory_symlink(folder / "real", folder / "link");
  EXPECT_THROW(ensurePrivateFolder(folder / "link"), std::system_error);
}

TEST(PrivateFiles, RemoveReportsWhetherSomethingWasThere) {
  TempFolder folder;
  writeFileAtomically(folder / "f", std::string_view("x"));
  EXPECT_TRUE(removeFile(folder / "f"));
  // Removing an absent file returns false and does not throw, so a repeated removal is harmless.
  EXPECT_FALSE(removeFile(folder / "f"));
}

}  // namespace
}  // namespace tessaran::files
