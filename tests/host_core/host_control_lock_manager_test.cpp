/*
 * Checks a manager that lends each named resource to one owner at a time, under a lock that lapses
 * when idle. The fixture gives it a clock moved by hand and a token source that counts lock-1,
 * lock-2 and so on, so both expiry and the identity of a grant can be tested exactly. Each call
 * runs to its end through runSync before the next, so the cases are plain sequences. A typical
 * case acquires, moves the clock and looks at who holds the lock now.
 */
#include "host_core/host_control_lock_manager.h"

#include <gtest/gtest.h>

#include "models/bearer_token.h"
#include "support/run_sync.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::runSync;
using testing::testContext;

class ControlLocks : public ::testing::Test {
 protected:
  std::shared_ptr<HostControlLockManager> makeManager() {
    return HostControlLockManager::create(testContext().get_executor(), clock.source(), 30s, [this] {
      // A failed draw returns before the counter moves, so the next grant that succeeds still
      // takes the next number.
      if (randomFails) return std::optional<std::string>();
      return std::optional<std::string>("lock-" + std::to_string(++issued));
    });
  }

  ManualClock clock;
  int issued = 0;
  bool randomFails = false;
  // Stays last in the class: makeManager() reads clock, and its callback reaches issued and
  // randomFails through this, so all three must exist first.
  std::shared_ptr<HostControlLockManager> locks = makeManager();
};

TEST_F(ControlLocks, OwnerRenewsAndKeepsItsTokenOthersAreRefused) {
  auto first = runSync(locks->acquire("SIM", "alice"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (HostControlLockManager::Grant{"lock-1", 30000}));

  clock.advance(20s);
  EXPECT_EQ(runSync(locks->acquire("SIM", "alice")), first);  // same token, idle time restarts
  EXPECT_EQ(runSync(locks->acquire("SIM", "bob")), std::nullopt);

  clock.advance(25s);  // 25 s since alice's renewal: still live
  EXPECT_EQ(runSync(locks->acquire("SIM", "bob")), std::nullopt);
  EXPECT_EQ((runSync(locks->lockOwners())), (std::map<std::string, std::string>{{"SIM", "alice"}}));
}

TEST_F(ControlLocks, ExpiryIsStrictlyAfterTheTimeout) {
  runSync(locks->acquire("SIM", "alice"));
  clock.advance(30s);
  EXPECT_TRUE(runSync(locks->validate("SIM", "lock-1", "alice")));  // exactly 30 s idle: live, renewed
  // The validation above restarted the idle time, so this advance alone counts: one nanosecond
  // past 30 s is already too long.
  clock.advance(30s + 1ns);
  EXPECT_FALSE(runSync(locks->validate("SIM", "lock-1", "alice")));  // expired: removed
  EXPECT_TRUE(runSync(locks->lockedUDIDs()).empty());
  auto taken = runSync(locks->acquire("SIM", "bob"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token, "lock-2");
  EXPECT_FALSE(runSync(locks->validate("SIM", "lock-1", "alice")));
}

TEST_F(ControlLocks, ExpiredLockPassesToTheNextRequester) {
  runSync(locks->acquire("SIM", "alice"));
  clock.advance(31s);
  auto grant = runSync(locks->acquire("SIM", "bob"));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->token, "lock-2");
  EXPECT_FALSE(runSync(locks->validate("SIM", "lock-1", "alice")));
  EXPECT_TRUE(runSync(locks->validate("SIM", "lock-2", "bob")));
}

TEST_F(ControlLocks, ValidateNeedsBothTheLockTokenAndTheOwner) {
  runSync(locks->acquire("SIM", "alice"));
  clock.advance(20s);
  EXPECT_FALSE(runSync(locks->validate("SIM", "lock-1", "bob")));  // no renewal
  EXPECT_FALSE(runSync(locks->validate("SIM", "lock-9", "alice")));
  EXPECT_FALSE(runSync(locks->validate("OTHER", "lock-1", "alice")));
  clock.advance(11s);  // 31 s since the grant: the failed checks renewed nothing
  EXPECT_FALSE(runSync(locks->validate("SIM", "lock-1", "alice")));
}

TEST_F(ControlLocks, ReleaseRemovesOnlyTheOwnersLocks) {
  runSync(locks->acquire("A", "alice"));
  runSync(locks->acquire("B", "alice"));
  runSync(locks->acquire("C", "bob"));
  runSync(locks->release("C", "alice"));  // not alice's: unchanged
  EXPECT_EQ(runSync(locks->lockedUDIDs()), (std::set<std::string>{"A", "B", "C"}));
  clock.advance(40s);  // expired locks are released all the same
  auto released = runSync(locks->releaseAll("alice"));
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(runSync(locks->releaseAll("nobody")).empty());
  runSync(locks->removeLock("C"));
  // Removing a lock that is already gone changes nothing. C was bob's, and removeLock asks for no
  // owner, so no lock is left.
  runSync(locks->removeLock("C"));
  EXPECT_TRUE(runSync(locks->lockOwners()).empty());
}

TEST_F(ControlLocks, FailingRandomSourceGrantsNothingAndKeepsTheOldLock) {
  runSync(locks->acquire("SIM", "alice"));
  clock.advance(31s);
  randomFails = true;
  EXPECT_EQ(runSync(locks->acquire("SIM", "bob")), std::nullopt);
  randomFails = false;
  // The refused request used up no number, so bob gets lock-2, not lock-3.
  EXPECT_EQ(runSync(locks->acquire("SIM", "bob"))->token, "lock-2");
}

TEST(ControlLockTokens, DefaultLockTokensAreFreshBearerTokensOf24Bytes) {
  ManualClock clock;
  auto locks = HostControlLockManager::create(testContext().get_executor(), clock.source(), 30s);
  auto first = runSync(locks->acquire("A", "alice"));
  auto second = runSync(locks->acquire("B", "alice"));
  ASSERT_TRUE(first && second);
  // 24 bytes are 192 bits; at 6 bits a character that makes 32 characters with no padding.
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_TRUE(BearerToken::isValid(first->token));
  EXPECT_NE(first->token, second->token);
}

}  // namespace
}  // namespace tessaran
