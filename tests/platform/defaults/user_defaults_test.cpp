/*
 * Checks the settings store in its file-backed and in-memory forms. Values are written through one
 * instance and read through another on the same path, so they must have passed through the file.
 * Other tests start from damaged files, layer registered values under stored ones, and follow
 * change notices. Each file test works in its own temporary folder, so no test sees another's
 * settings.
 */
#include "platform/defaults/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <iterator>

#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

TEST(FileUserDefaultsTest, KeepsTypedValuesAcrossInstances) {
  testing::TempFolder folder;
  auto file = folder.path() / "Tessaran" / "defaults.json";
  {
    // The inner scope destroys this instance before the file is reopened. Neither the file nor its
    // folder exists yet, so the first read must cope with that and the first write must create
    // both.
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
  // Setting no value has the same effect as removeObject.
  reopened.set(std::nullopt, "count");
  EXPECT_EQ(reopened.object("flag"), std::nullopt);
  EXPECT_EQ(reopened.object("count"), std::nullopt);
  EXPECT_EQ(reopened.object("name"), DefaultsValue(std::string("text")));

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask leaves only the permission bits: the owner may read and write the file, and nobody
  // else has access. The folder also needs the execute bit to be entered, hence 0700 below.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(FileUserDefaultsTest, DamagedFileReadsAsEmptyAndIsReplacedOnWrite) {
  testing::TempFolder folder;
  auto file = folder.path() / "defaults.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store reads it.
  std::ofstream(file) << "{not json";
  FileUserDefaults defaults(file);
  EXPECT_EQ(defaults.object("flag"), std::nullopt);
  defaults.set(DefaultsValue(false), "flag");
  EXPECT_EQ(defaults.object("flag"), DefaultsValue(false));
}

// The owner's settings in a file that no longer parses are kept beside it, never overwritten.
TEST(FileUserDefaultsTest, DamagedFileIsSetAsideWithItsContent) {
  // The last two are valid JSON but not objects, and they must be treated as damaged too.
  for (std::string damaged : {"{not json", "[1, 2]", "\"text\""}) {
    testing::TempFolder folder;
    auto file = folder.path() / "defaults.json";
    std::ofstream(file) << damaged;
    FileUserDefaults defaults(file);
    EXPECT_EQ(defaults.object("flag"), std::nullopt) << damaged;
    // The folder is searched only after this write, the step that would otherwise replace the
    // damaged content.
    defaults.set(DefaultsValue(true), "flag");
    std::vector<std::filesystem::path> setAside;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      // Only the prefix is compared, since the rest of the name is not fixed by this test.
      if (entry.path().filename().string().starts_with("defaults.json.unreadable-")) setAside.push_back(entry.path());
    }
    // Exactly one copy: neither lost nor set aside twice by the read and the write.
    ASSERT_EQ(setAside.size(), 1u) << damaged;
    std::ifstream kept(setAside.front());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
    EXPECT_EQ(defaults.object("flag"), DefaultsValue(true));
  }
}

TEST(UserDefaultsTest, RegisteredValuesAnswerOnlyKeysNobodyStored) {
  testing::TempFolder folder;
  FileUserDefaults defaults(folder.path() / "defaults.json");
  defaults.registerDefaults({{"port", std::int64_t{443}}, {"enabled", true}});
  EXPECT_EQ(defaults.object("port"), DefaultsValue(std::int64_t{443}));
  defaults.set(DefaultsValue(false), "enabled");
  EXPECT_EQ(defaults.object("enabled"), DefaultsValue(false));
  defaults.removeObject("enabled");
  // Removing the stored false uncovers the registered true; the key does not become empty.
  EXPECT_EQ(defaults.object("enabled"), DefaultsValue(true));
  // Registered values are never written to the file.
  EXPECT_TRUE(defaults.storedKeys().empty());
  FileUserDefaults reopened(folder.path() / "defaults.json");
  // Registration belongs to one instance, so a second store on the same file knows nothing of the
  // port.
  EXPECT_EQ(reopened.object("port"), std::nullopt);
}

TEST(UserDefaultsTest, ListsStoredKeysAndNotifiesChanges) {
  testing::TempFolder folder;
  InMemoryUserDefaults memory;
  FileUserDefaults file(folder.path() / "defaults.json");
  // Both stores must meet the same expectations, so code written against the interface can use
  // either.
  for (UserDefaultsBacking* defaults : std::initializer_list<UserDefaultsBacking*>{&memory, &file}) {
    std::vector<std::string> heard;
    auto id = defaults->addObserver([&](std::string_view key) { heard.emplace_back(key); });
    defaults->set(DefaultsValue(std::string("b")), "tessaran.b");
    defaults->set(DefaultsValue(std::int64_t{1}), "tessaran.a");
    defaults->set(DefaultsValue(true), "other");
    defaults->removeObject("missing");  // nothing changed: nobody is told
    // Sorted by key, not in the order of the calls above.
    EXPECT_EQ(defaults->storedKeys(), (std::vector<std::string>{"other", "tessaran.a", "tessaran.b"}));
    for (const auto& key : defaults->storedKeys()) {
      if (key.starts_with("tessaran.")) defaults->removeObject(key);
    }
    EXPECT_EQ(defaults->storedKeys(), (std::vector<std::string>{"other"}));
    // The three sets are heard in call order, then the two removals in sorted key order, which
    // puts "tessaran.a" first. "missing" does not appear.
    EXPECT_EQ(heard, (std::vector<std::string>{"tessaran.b", "tessaran.a", "other", "tessaran.a", "tessaran.b"}));
    defaults->removeObserver(id);
    defaults->removeObject("other");
    // The last removal came after removeObserver, so the count stays at five.
    EXPECT_EQ(heard.size(), 5u);
  }
}

TEST(FileUserDefaultsTest, StandardPathFollowsXdgConfigHome) {
  testing::ScopedEnvironment configHome("XDG_CONFIG_HOME", "/somewhere/config");
  // Only the path is computed and compared; the folder need not exist.
  EXPECT_EQ(FileUserDefaults::standardPath(), std::filesystem::path("/somewhere/config/Tessaran/defaults.json"));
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
