#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/system_log/system_log.h"

namespace tessaran::system_log {
namespace {

TEST(SystemLog, EntryTypesMapToSyslogPriorities) {
  EXPECT_EQ(journalPriority(EntryType::debug), 7);
  EXPECT_EQ(journalPriority(EntryType::info), 6);
  EXPECT_EQ(journalPriority(EntryType::defaultType), 5);
  EXPECT_EQ(journalPriority(EntryType::error), 3);
  EXPECT_EQ(journalPriority(EntryType::fault), 2);
}

TEST(SystemLog, PrivacyWordComesFromTheFormat) {
  EXPECT_EQ(privacyWord("%{public}s"), "public");
  EXPECT_EQ(privacyWord("%{private}s"), "private");
  EXPECT_EQ(privacyWord("%{sensitive}s"), "sensitive");
  EXPECT_EQ(privacyWord("%s"), "public");
}

// Without a journal (build machines, containers) the entry is refused at once
// with an error instead of being waited on; with one it is taken.
TEST(SystemLog, JournalHandleReportsAnUnreachableJournalWithoutWaiting) {
  auto handle = makeJournalHandle("io.tessaran.tests", "system-log");
  ASSERT_TRUE(handle->isEnabled(EntryType::debug));
  const auto start = std::chrono::steady_clock::now();
  const auto error = handle->emit(EntryType::info, "%{public}s", "system log test entry\nsecond line");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  if (std::filesystem::exists("/run/systemd/journal/socket")) {
    EXPECT_FALSE(error) << error.message();
  } else {
    EXPECT_TRUE(error);
  }
}

}  // namespace
}  // namespace tessaran::system_log
