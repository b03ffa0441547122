/*
 * Checks the Actor base through a small counter actor whose public methods wrap private ones in
 * call() or run(). Callers on other executors await the returned operations, and the tests check
 * that the bodies run on the actor's strand, one at a time, and that results and errors come back
 * to the caller's executor. The last test drops every outside reference to the actor while an
 * operation waits, so only that operation can keep it and its members alive.
 */
#include "base/async/strand_actor.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/support/test_io.h"

namespace tessaran {
namespace {

using testing::runUntilDone;
using testing::spawn;

// A small actor: a counter whose increments would be lost, and whose
// overlap would be seen, if two operations ever ran at once.
class Tally : public Actor<Tally> {
 public:
  // The actor must be owned by a shared_ptr, as release() calls shared_from_this(); the private
  // constructor rules out make_shared here.
  static std::shared_ptr<Tally> create(asio::any_io_executor executor) {
    return std::shared_ptr<Tally>(new Tally(asio::make_strand(executor)));
  }

  // A member coroutine that waits on the strand before it reads its arguments.
  asio::awaitable<std::string> echo(std::string text, std::shared_ptr<int> token) {
    return call(&Tally::echoAfterAWait, std::move(text), std::move(token));
  }
  asio::awaitable<int> fail() { return call(&Tally::failing); }
  asio::awaitable<void> add(int amount) { return call(&Tally::adding, amount); }
  // currentTotal is a plain member function, not a coroutine, so call() is exercised with both
  // kinds.
  asio::awaitable<std::int64_t> total() { return call(&Tally::currentTotal); }
  asio::awaitable<bool> onStrandPlainly() {
    return run([this] { return strand_.running_in_this_thread(); });
  }
  // Held until release(): the operation waits on the actor's own timer.
  asio::awaitable<std::string> held() { return call(&Tally::waitForRelease); }
  void release() {
    // Posted because released_ and gate_ belong to the strand. Cancelling wakes only a wait
    // already pending; the flag covers a waitForRelease that starts afterwards, which then skips
    // the wait.
    asio::post(strand_, [self = shared_from_this()] {
      self->released_ = true;
      self->gate_.cancel();
    });
  }

  std::atomic<int> overlaps{0};

 private:
  // gate_ is built from the base's strand_, which is initialised before any member here; the
  // parameter has been moved from by then.
  explicit Tally(Strand strand) : Actor(std::move(strand)), gate_(strand_) {}

  asio::awaitable<std::string> echoAfterAWait(std::string text, std::shared_ptr<int> token) {
    // Suspends once, so that text and token are read after a resumption, when references to the
    // caller's own arguments could already dangle.
    co_await asio::post(strand_, asio::use_awaitable);
    if (!strand_.running_in_this_thread()) co_return "off the strand";
    co_return text + ":" + std::to_string(*token);
  }

  asio::awaitable<int> failing() {
    // Throws only on the strand, so the error itself tells the caller where the body ran.
    if (strand_.running_in_this_thread()) throw std::runtime_error("refused on the strand");
    co_return 0;
  }

  asio::awaitable<void> adding(int amount) {
    enter();
    // The yield between read and write widens the window for a lost update: two overlapping calls
    // that both read 5 would both write 6 instead of ending at 7.
    const std::int64_t before = total_;
    std::this_thread::yield();
    total_ = before + amount;
    leave();
    co_return;
  }

  std::int64_t currentTotal() const { return total_; }

  asio::awaitable<std::string> waitForRelease() {
    asio::error_code ignored;
    if (!released_) {
      // With no expiry in reach, only release() ends this wait; the redirected error lets the
      // coroutine go on after the cancel instead of throwing.
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return name_;
  }

  void enter() {
    // A previous value of true means another operation is between enter() and leave(). Both
    // variables are atomic, so the check still counts correctly if operations do overlap.
    if (inside_.exchange(true)) ++overlaps;
  }
  void leave() { inside_ = false; }

  std::atomic<bool> inside_{false};
  std::int64_t total_ = 0;                    // strand_ only
  asio::steady_timer gate_;                   // strand_ only
  bool released_ = false;                     // strand_ only
  std::string name_ = std::string(100, 'n');  // owns heap memory, read after the actor's last wait
};

// The caller, on a strand of the io_context, asks an actor on a thread pool.
asio::awaitable<std::vector<bool>> askFromAStrand(std::shared_ptr<Tally> tally, Strand caller) {
  // One entry each for a coroutine's result, a plain function's result and an error; each is true
  // only if the outcome is right and the caller is back on its own strand.
  std::vector<bool> resumedOnCaller;
  auto echo = tally->echo(std::string(64, 'x'), std::make_shared<int>(7));
  const std::string echoed = co_await std::move(echo);
  resumedOnCaller.push_back(caller.running_in_this_thread() && echoed == std::string(64, 'x') + ":7");
  auto plain = tally->onStrandPlainly();
  const bool plainOnStrand = co_await std::move(plain);
  resumedOnCaller.push_back(caller.running_in_this_thread() && plainOnStrand);
  try {
    auto failure = tally->fail();
    co_await std::move(failure);
    resumedOnCaller.push_back(false);
  } catch (const std::runtime_error& error) {
    resumedOnCaller.push_back(caller.running_in_this_thread() && std::string(error.what()) == "refused on the strand");
  }
  co_return resumedOnCaller;
}

TEST(Actor, ResultAndErrorComeBackToTheCallersExecutorFromTheStrand) {
  asio::thread_pool pool(3);
  asio::io_context io;
  const Strand caller = asio::make_strand(asio::any_io_executor(io.get_executor()));
  auto tally = Tally::create(pool.get_executor());
  auto asked = std::make_shared<testing::Task<std::vector<bool>>>();
  // Spawned on the caller strand itself, or running_in_this_thread() would not hold after a
  // resumption.
  asio::co_spawn(caller, askFromAStrand(tally, caller), [asked](std::exception_ptr error, std::vector<bool> value) {
    asked->finish(error, std::move(value));
  });
  runUntilDone(io, asked, std::chrono::seconds(60));
  EXPECT_EQ(asked->get(), (std::vector<bool>{true, true, true}));
  pool.join();
}

asio::awaitable<void> addMany(std::shared_ptr<Tally> tally, int times) {
  for (int i = 0; i < times; ++i) {
    auto add = tally->add(1);
    co_await std::move(add);
  }
}

TEST(Actor, OperationsFromManyThreadsRunOneAtATime) {
  constexpr int kCallers = 8;
  constexpr int kTimes = 200;
  asio::thread_pool callers(4);
  asio::io_context actorContext;
  auto tally = Tally::create(actorContext.get_executor());
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(callers, addMany(tally, kTimes), [&](std::exception_ptr error) {
      if (error) ++failed;
      ++finished;
    });
  }
  std::vector<std::thread> runners;
  // Keeps run() from returning while no operation happens to be queued. It is let go only after
  // callers.join(), since a caller whose operation found no runner would never finish.
  auto work = asio::make_work_guard(actorContext);
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { actorContext.run(); });
  callers.join();
  work.reset();
  for (auto& runner : runners) runner.join();

  EXPECT_EQ(finished, kCallers);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(tally->overlaps, 0);
  // The runners left the context stopped, so it must be restarted before it can run the total.
  actorContext.restart();
  auto total = spawn(actorContext, tally->total());
  runUntilDone(actorContext, total);
  // 8 callers adding 1 for 200 times make 1600; any lost increment would leave less.
  EXPECT_EQ(total->get(), std::int64_t{kCallers} * kTimes);
}

// The operation is made, then the caller lets go of both the actor and the
// arguments before it waits.
asio::awaitable<std::string> askAndLetGo(std::shared_ptr<Tally> tally, std::weak_ptr<int>* token) {
  // The weak pointer lets the test see when the operation has released its argument.
  auto owned = std::make_shared<int>(41);
  *token = owned;
  auto echo = tally->echo(std::string(1000, 'a'), std::move(owned));
  auto held = tally->held();
  // Both operations exist by now, and the test moved its own pointer in, so from here they alone
  // own the actor.
  tally.reset();
  const std::string echoed = co_await std::move(echo);
  const std::string name = co_await std::move(held);
  // The echo is 1000 letters and ":41", so substr(999) keeps the last letter and the number,
  // "a:41"; two letters of the name make it "a:41/nn".
  co_return echoed.substr(999) + "/" + name.substr(0, 2);
}

TEST(Actor, ArgumentsLiveInTheOperationAndTheActorOutlivesItsLastOperation) {
  asio::io_context io;
  auto tally = Tally::create(io.get_executor());
  std::weak_ptr<Tally> weakTally = tally;
  std::weak_ptr<int> token;
  auto asked = spawn(io, askAndLetGo(std::move(tally), &token));
  // The echo ends with its token; the held operation alone keeps the actor.
  for (int i = 0; i < 1000 && !token.expired(); ++i) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(token.expired());
  ASSERT_FALSE(asked->done());
  auto stillThere = weakTally.lock();
  ASSERT_NE(stillThere, nullptr);
  stillThere->release();
  // Dropped again so that the test's own reference neither keeps the actor alive during the last
  // step nor spoils the expiry check below.
  stillThere.reset();
  runUntilDone(io, asked);
  EXPECT_EQ(asked->get(), "a:41/nn");
  EXPECT_TRUE(weakTally.expired());
}

}  // namespace
}  // namespace tessaran
