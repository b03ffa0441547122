/*
 * Lowers the soft limit on open files, has it raised, and compares the reported values with what
 * the system then says. The limit belongs to the whole process, so the original is put back at the
 * end.
 */
#include "platform/process/open_files_limit.h"

#include <gtest/gtest.h>

namespace tessaran {
namespace {

rlimit current() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

TEST(OpenFilesLimit, TheSoftLimitIsRaisedToTheHardOne) {
  const rlimit original = current();
  if (original.rlim_max == RLIM_INFINITY || original.rlim_max < 2) GTEST_SKIP() << "no finite hard limit to raise to";
  // A lowered soft limit, as a login session usually starts with.
  rlimit lowered = original;
  // Stays below the hard limit whatever that is: 256 for a hard limit of 4096, 99 for one of 100.
  lowered.rlim_cur = std::min<rlim_t>(original.rlim_max - 1, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const OpenFilesLimit raised = raiseOpenFilesLimit();
  EXPECT_EQ(raised.error, 0);
  EXPECT_EQ(raised.previousSoft, lowered.rlim_cur);
  EXPECT_EQ(raised.soft, original.rlim_max);
  EXPECT_EQ(raised.hard, original.rlim_max);
  EXPECT_EQ(current().rlim_cur, original.rlim_max);

  // Already at the hard limit: nothing changes.
  const OpenFilesLimit again = raiseOpenFilesLimit();
  EXPECT_EQ(again.previousSoft, original.rlim_max);
  EXPECT_EQ(again.soft, original.rlim_max);
  EXPECT_EQ(again.error, 0);

  setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace tessaran
