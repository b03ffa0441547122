#include "platform/defaults/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_folder.h"

namespace tessaran {
namespace {

TEST(FileUserDefaultsTest, KeepsTypedValuesAcrossInstances) {
  testing::TempFolder folder;
  auto file = folder.path() / "Tessaran" / "defaults.json";
  {
    FileUserDefaults defaults(file);
    EXPECT_EQ(defaults.object("flag"), std::nullopt);
    defaults.set(DefaultsValue(true), "flag");
    defaults.set(DefaultsValue(std::int64_t{42}), "count");
    defaults.set(DefaultsValue(2.5), "ratio");
    defaults.set(DefaultsValue(std::string("text")), "name");
  }
  FileUserDefaults reopened(file);
  EXPECT_EQ(reopened.object("flag"), DefaultsValue(true));
  EXPECT_EQ(reopened.object("count"), DefaultsValue(std::int64_t{42}));
  EXPECT_EQ(reopened.object("ratio"), DefaultsValue(2.5));
  EXPECT_EQ(reopened.object("name"), DefaultsValue(std::string("text")));
  reopened.removeObject("flag");
  reopened.set(std::nullopt, "count");
  EXPECT_EQ(reopened.object("flag"), std::nullopt);
  EXPECT_EQ(reopened.object("count"), std::nullopt);
  EXPECT_EQ(reopened.object("name"), DefaultsValue(std::string("text")));

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(FileUserDefaultsTest, DamagedFileReadsAsEmptyAndIsReplacedOnWrite) {
  testing::TempFolder folder;
  auto file = folder.path() / "defaults.json";
  std::ofstream(file) << "{not json";
  FileUserDefaults defaults(file);
  EXPECT_EQ(defaults.object("flag"), std::nullopt);
  defaults.set(DefaultsValue(false), "flag");
  EXPECT_EQ(defaults.object("flag"), DefaultsValue(false));
}

TEST(FileUserDefaultsTest, StandardPathFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::string previous = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
  EXPECT_EQ(FileUserDefaults::standardPath(), std::filesystem::path("/somewhere/config/Tessaran/defaults.json"));
  if (saved) setenv("XDG_CONFIG_HOME", previous.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST(InMemoryUserDefaultsTest, GetSetRemove) {
  InMemoryUserDefaults defaults;
  defaults.set(DefaultsValue(true), "k");
  EXPECT_EQ(defaults.object("k"), DefaultsValue(true));
  defaults.removeObject("k");
  EXPECT_EQ(defaults.object("k"), std::nullopt);
}

}  // namespace
}  // namespace tessaran
