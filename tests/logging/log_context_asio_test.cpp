/*
 * Checks that a log context follows work onto asio pool threads and is gone again afterwards. The
 * tests bind a context with LogSystem::withContext, start a coroutine or a plain handler while it
 * is bound, and let that work read the binding back through boundSession or a real log call.
 * Results come back through promises or captured containers, so each test waits on a future or
 * joins the pool before it compares them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "log_test_support.h"
#include "logging/log.h"
#include "logging/log_context_asio.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;

LogContext sessionContext(std::string id) { return LogContext{{LogTag("session")}, {{"session", std::move(id)}}}; }

// Returns nullopt when nothing is bound, which lets the tests tell "no context" from a wrong one.
// A "session" entry has to hold a string, because the result of get is dereferenced directly;
// sessionContext stores one.
std::optional<std::string> boundSession() {
  const auto& metadata = LogSystem::currentContext().metadata;
  auto found = metadata.find("session");
  if (found == metadata.end()) return std::nullopt;
  return *found->second.get<std::string>();
}

// Resumes the coroutine many times across the pool, noting what it sees each time.
asio::awaitable<void> hopAround(std::vector<std::optional<std::string>>& seen, std::set<std::thread::id>& threads,
                                std::mutex& mutex) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 50; ++i) {
    // The timer wait and the post are two suspension points per round, and after each of them any
    // pool thread may resume the coroutine.
    asio::steady_timer timer(executor, 100us);
    co_await timer.async_wait(asio::use_awaitable);
    co_await asio::post(executor, asio::use_awaitable);
    // Taken only after the last co_await of the round and released at the end of the loop body.
    // Held across a suspension, the mutex could be unlocked by another thread than the one that
    // locked it. It guards the thread set, which both coroutines fill.
    std::lock_guard lock(mutex);
    seen.push_back(boundSession());
    threads.insert(std::this_thread::get_id());
  }
}

TEST(LogContextAsio, SpawnedCoroutinesKeepTheSpawnersContextOnEveryThread) {
  asio::thread_pool pool(4);
  std::mutex mutex;
  std::vector<std::optional<std::string>> seenA, seenB;
  std::set<std::thread::id> threads;
  std::promise<void> doneA, doneB;
  // The handler drops the exception and only signals the end. A coroutine that threw early would
  // still show, as a vector with fewer than 50 entries.
  auto finished = [](std::promise<void>& done) { return [&done](std::exception_ptr) { done.set_value(); }; };
  LogSystem::withContext(sessionContext("A"), [&] {
    // The completion token signals doneA, while the coroutine itself keeps references to the
    // vector, the set and the mutex. These locals have to outlive the run, which usually goes on
    // after withContext has returned.
    spawnWithLogContext(pool.get_executor(), hopAround(seenA, threads, mutex), finished(doneA));
  });
  LogSystem::withContext(sessionContext("B"), [&] {
    spawnWithLogContext(pool.get_executor(), hopAround(seenB, threads, mutex), finished(doneB));
  });
  // The bounded wait turns a coroutine that never ends into a failure instead of a hung test run.
  ASSERT_EQ(doneA.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(doneB.get_future().wait_for(10s), std::future_status::ready);
  pool.join();
  // Compares count and content at once: 50 rounds, each of which saw "A". One "B" or one unbound
  // read would break the equality.
  EXPECT_EQ(seenA, std::vector<std::optional<std::string>>(50, std::string("A")));
  EXPECT_EQ(seenB, std::vector<std::optional<std::string>>(50, std::string("B")));
  EXPECT_GT(threads.size(), 1u);  // the coroutines did move between threads
  EXPECT_TRUE(LogSystem::currentContext().isEmpty());
}

TEST(LogContextAsio, PostedWorkRunsWithThePostersContextAndLeavesNoTrace) {
  asio::thread_pool pool(2);
  std::promise<std::optional<std::string>> posted, plain;
  LogSystem::withContext(sessionContext("P"), [&] {
    postWithLogContext(pool.get_executor(), [&] { posted.set_value(boundSession()); });
  });
  // Blocks until the handler has run, so the probes below are posted only after the bound work has
  // read its session.
  EXPECT_EQ(posted.get_future().get(), "P");
  // A later plain handler on the same threads sees nothing bound.
  for (int i = 0; i < 4; ++i) {
    // A promise can be set only once, so each round gets its own. Waiting for its result before
    // the round ends also keeps the captured reference valid.
    std::promise<std::optional<std::string>> probe;
    asio::post(pool, [&] { probe.set_value(boundSession()); });
    EXPECT_EQ(probe.get_future().get(), std::nullopt);
  }
  pool.join();
}

asio::awaitable<std::optional<std::string>> readSession() {
  // Posting to its own executor forces a suspension, so the session is read after a resumption and
  // not in the step that entered the coroutine.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return boundSession();
}

asio::awaitable<void> nothing() { co_return; }

// Pushes to seen without a lock, because the steps of a single coroutine run one after another and
// the test reads the vector only after the join.
asio::awaitable<void> scoped(std::vector<std::optional<std::string>>& seen) {
  seen.push_back(boundSession());
  LogContext inner = sessionContext(std::string("inner"));
  // Both scopes bind the key "session", so the policy decides the clash: replaceWithNew makes
  // readSession see "inner" where keepExisting would leave "outer".
  auto result = co_await withLogContext(std::move(inner), readSession(), LogContext::MergePolicy::replaceWithNew);
  seen.push_back(result);
  seen.push_back(boundSession());  // back to the outer scope after the inner one
  // A context with a tag and no metadata around a coroutine that returns void and never suspends.
  // It adds nothing to seen.
  LogContext tagged{{LogTag(std::string("x"))}, {}};
  co_await withLogContext(std::move(tagged), nothing());
}

TEST(LogContextAsio, ScopesInsideACoroutineNestAndEnd) {
  asio::thread_pool pool(3);
  std::vector<std::optional<std::string>> seen;
  std::promise<void> done;
  LogSystem::withContext(sessionContext("outer"), [&] {
    spawnWithLogContext(pool.get_executor(), scoped(seen), [&](std::exception_ptr error) {
      // A null exception_ptr means the coroutine ended normally. The check comes before set_value,
      // so it is done when the waiting test goes on.
      EXPECT_FALSE(error);
      done.set_value();
    });
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  pool.join();
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"outer", "inner", "outer"}));
}

TEST(LogContextAsio, EventsLoggedInPostedWorkCarryTheContext) {
  // The log system is reached through static calls and shared by the tests of this process, so
  // whatever ran before is shut down before the new sink is installed.
  LogSystem::shutdown();
  auto sink = std::make_shared<testing::CollectingSink>();
  LogSystem::bootstrap(LogConfiguration(), {sink});
  asio::thread_pool pool(2);
  LogSystem::withContext(sessionContext("S"), [&] {
    postWithLogContext(pool.get_executor(), [] { Log("test").info("from the pool"); });
  });
  // The join comes first because only then has the posted log call been made; a flush before it
  // could miss the event.
  pool.join();
  LogSystem::flush();
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].metadata.at("session"), LogValue("S"));
  // The log call passes no tags or metadata of its own, so both must come from the context bound
  // at the time of posting.
  EXPECT_EQ(events[0].tags, std::vector<std::string>{"session"});
  LogSystem::shutdown();
}

}  // namespace
}  // namespace tessaran
