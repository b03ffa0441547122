#include "host_core/simulator_log_streamer.h"

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <gmock/gmock.h>
#include <thread>

#include "host_core/simctl_test_support.h"
#include "support/log_subscription_reader.h"

namespace tessaran::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using End = SimulatorLogStreamer::End;
using LineBuffer = SimulatorLogStreamer::LineBuffer;
using Lines = SimulatorLogStreamer::Lines;

// A safety net only: nothing waits this long unless the code under test hangs.
constexpr auto kPatience = 60s;

// ---------------------------------------------------------------- LineBuffer

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;     // from append, in order
  std::vector<std::string> flushed;   // from flush at the end
};

// Collects the lines that each chunk completes. An unfinished line stays in the buffer, so the
// caller can flush it afterwards.
std::vector<std::string> appendAll(LineBuffer& buffer, const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    for (auto& line : buffer.append(chunk)) lines.push_back(std::move(line));
  }
  return lines;
}

TEST(SimulatorLogLineBuffer, CutsLinesKeepingOnlyUTF8) {
  const std::string longLine(LineBuffer::kMaxLineBytes, 'a');
  // The sign starts on the last byte the limit allows, so a cut at the limit would keep one of its
  // three bytes. The line therefore ends one byte short of the limit.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // A line whose limit falls inside the euro sign: the sign goes whole.
  const std::string straddling = std::string(LineBuffer::kMaxLineBytes - 1, 'b') + euro;
  // In the row that goes over the limit, "xyz", "more" and "tail" all belong to the one long line
  // and are dropped. Only the line feed after "tail" ends the dropping, so "next" comes out whole.
  const LineCase cases[] = {
      {"line, empty line, partial", {"one\n\nlast"}, {"one", ""}, {"last"}},
      {"carriage return stays", {"dos\r\n"}, {"dos\r"}, {}},
      {"split across chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}, {}},
      {"undecodable line dropped alone", {"ok\n\xFF\xFE\nfine\n"}, {"ok", "fine"}, {}},
      {"undecodable partial not flushed", {"ok\n\xC3"}, {"ok"}, {}},
      {"exactly the limit is whole", {longLine + "\nnext\n"}, {longLine, "next"}, {}},
      {"over the limit: cut, rest dropped up to its newline", {longLine + "xyz", "more", "tail\nnext\n"},
       {longLine, "next"}, {}},
      {"cut never splits a character", {straddling + "rest\n"}, {std::string(LineBuffer::kMaxLineBytes - 1, 'b')}, {}},
      {"a dropped rest leaves nothing to flush", {longLine + "unfinished"}, {longLine}, {}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    LineBuffer buffer;
    EXPECT_EQ(appendAll(buffer, testCase.chunks), testCase.lines);
    EXPECT_EQ(buffer.flush(), testCase.flushed);
    // The first flush empties the buffer, so the same partial line is not given twice.
    EXPECT_TRUE(buffer.flush().empty());

    // Byte by byte, the same lines come out.
    LineBuffer bytewise;
    // Chunks of one byte put a chunk edge inside the euro sign, at the length limit and before
    // each line feed. The lines must not depend on where the output happened to be split.
    std::vector<std::string> single;
    for (const auto& chunk : testCase.chunks) {
      for (char byte : chunk) single.emplace_back(1, byte);
    }
    EXPECT_EQ(appendAll(bytewise, single), testCase.lines);
    EXPECT_EQ(bytewise.flush(), testCase.flushed);
  }
}

// ---------------------------------------------------------------- Lines (the subscriber's side)

class SimulatorLogLinesTest : public ::testing::Test {
 protected:
  // Runs the coroutine on this very thread. While run() holds it nobody else can push a line, so
  // the tests push and finish first and read afterwards.
  template <class T>
  T await(asio::awaitable<T> awaitable) {
    auto future = asio::co_spawn(context_, std::move(awaitable), asio::use_future);
    // After run() has returned for lack of work the context counts as stopped, and without the
    // restart the next run() would return at once.
    context_.restart();
    context_.run();
    return future.get();
  }
  asio::io_context context_;
};

TEST_F(SimulatorLogLinesTest, DropsTheOldestBeyondTheBoundAndCountsThem) {
  // Room for three lines of 35 bytes (each costs its bytes and 64 more).
  Lines lines(context_.get_executor(), 3 * 100);
  std::vector<std::string> pushed;
  for (int index = 0; index < 10; ++index) pushed.push_back("line " + std::to_string(index) + std::string(29, '.'));
  lines.push({pushed.begin(), pushed.begin() + 4});
  lines.push({pushed.begin() + 4, pushed.end()});
  // The first push holds four lines and loses one; the second brings six more and loses six.
  EXPECT_EQ(lines.droppedLines(), 7u);
  lines.finish(End::failed("gone"));
  lines.finish(End::finished());  // the first end stays
  // Ignored: if it were taken in, it would show up in the read below or push out one of the three
  // lines held.
  lines.push({"after the end"});

  std::vector<std::string> read;
  while (auto line = await(lines.next())) read.push_back(*line);
  // Lines held at the end can still be read; the empty result that stops the loop comes after
  // them.
  EXPECT_THAT(read, ElementsAre(pushed[7], pushed[8], pushed[9]));
  EXPECT_EQ(lines.end(), End::failed("gone"));
}

TEST_F(SimulatorLogLinesTest, KeepsTheNewestLineEvenWhenItAloneExceedsTheBound) {
  // Even "a" costs more than 10, so the bound alone would leave nothing to read. The newest line
  // is exempt and only "a" is dropped.
  Lines lines(context_.get_executor(), 10);
  lines.push({"a", "much longer than the bound"});
  lines.finish(End::finished());
  EXPECT_EQ(await(lines.next()), "much longer than the bound");
  EXPECT_EQ(await(lines.next()), std::nullopt);
  EXPECT_EQ(lines.droppedLines(), 1u);
}

// ---------------------------------------------------------------- the streamer on the stand-in toolchain

using Reader = LogSubscriptionReader;

// A compact log line as the device writes them.
std::string logLine(const std::string& message, const std::string& category = "input") {
  return "2026-01-01 12:00:00.000 Df SpringBoard[12:34] [com.apple.SpringBoard:" + category + "] " + message;
}

// Signal 0 sends nothing and only asks whether the process exists. A child that has ended but was
// not waited for still exists in this sense, so ESRCH proves that it was reaped as well.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The streamers work on context_, which thread_ runs, while the test body stays on its own thread.
// A test therefore reaches a streamer through await(), and the record of launches through
// accessors that take the lock.
class SimulatorLogStreamerTest : public SimctlStandIn {
 protected:
  void SetUp() override {
    SimctlStandIn::SetUp();
    // work_ keeps run() from returning while no streamer has anything to do.
    thread_ = std::thread([this] { context_.run(); });
  }

  void TearDown() override {
    // The order matters. Stopping needs the context's thread, so it comes first; only without
    // work_ can run() return, and only then does the join end. The base class goes last because
    // the children use its toolchain and device set.
    for (auto& streamer : streamers_) await(streamer->stopAll());
    streamers_.clear();
    work_.reset();
    thread_.join();
    SimctlStandIn::TearDown();
  }

  // The real launcher with this test's device set, recording what it starts.
  SimulatorLogStreamer::Settings settings() {
    return {
        .toolRoot = ToolRoot(toolRoot().string()),
        .developerDir = developerDir().string(),
        .launch =
            [this, set = deviceSet_.string()](const ChildProcessOptions& given) {
              auto options = given;
              // Options without an environment let the child inherit the host's, so there is no
              // map to change.
              if (options.environment) {
                (*options.environment)["TESSARAN_SIM_DEVICE_SET"] = set;
                options.environment->erase("DISPLAY");
              }
              // Recorded only once the spawn has succeeded, and both lists under one lock, so
              // launched_ and pids_ match index by index.
              auto child = ChildProcess::spawn(options);
              std::lock_guard lock(mutex_);
              launched_.push_back(options);
              pids_.push_back(child.pid());
              return child;
            },
    };
  }

  std::shared_ptr<SimulatorLogStreamer> streamer(SimulatorLogStreamer::Settings settings) {
    // Kept so that TearDown can stop the children even when a failed assertion ends the test
    // early.
    streamers_.push_back(SimulatorLogStreamer::create(context_.get_executor(), std::move(settings)));
    return streamers_.back();
  }

  template <class T>
  T await(asio::awaitable<T> awaitable) {
    // The coroutine runs on thread_ and this thread only waits. Called from thread_ itself, it
    // would wait for work that it is keeping from running.
    auto future = asio::co_spawn(context_, std::move(awaitable), asio::use_future);
    if (future.wait_for(kPatience) != std::future_status::ready) throw std::runtime_error("the streamer did not answer");
    return future.get();
  }

  // The reader starts at once and drains the lines on context_. A test that wants a subscriber
  // nobody reads has to call the streamer's own subscribe.
  Reader subscribe(const std::shared_ptr<SimulatorLogStreamer>& streamer, const std::string& udid,
                   std::optional<std::string> predicate, std::string* id = nullptr) {
    auto subscription = await(streamer->subscribe(udid, std::move(predicate)));
    if (id != nullptr) *id = subscription.id;
    Reader reader(subscription.lines);
    reader.start(context_);
    return reader;
  }

  void append(const std::string& udid, const std::vector<std::string>& lines) const {
    std::ofstream log(set().file(udid, sim::DeviceFiles::kSystemLog), std::ios::app | std::ios::binary);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    log << text;
  }

  // The stand-in follows the log from where it stood when it opened it, a
  // moment after it started: marker lines go in until every reader has one.
  // (How long one marker is given only decides how many are written.)
  void awaitFollowing(const std::string& udid, const std::vector<const Reader*>& readers) const {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      // The message contains both "tap" and "key", so it also gets through the predicates of the
      // test with two filters.
      append(udid, {logLine("marker tap key")});
      bool all = true;
      for (const auto* reader : readers) {
        all = all && reader->waitUntil([](const auto& lines, bool ended) {
          // An ended stream satisfies the wait too, so the loop does not go on writing markers for
          // a reader that can get no more.
          return ended || std::any_of(lines.begin(), lines.end(),
                                      [](const auto& line) { return line.find("marker") != std::string::npos; });
        }, 200ms);
      }
      // Every reader must have its marker in the same round, since each child opens the log in its
      // own time.
      if (all) return;
    }
    FAIL() << "the log stream never started";
  }

  std::vector<ChildProcessOptions> launched() {
    // The launcher adds to the list while the streamer runs, so callers get a copy made under the
    // lock.
    std::lock_guard lock(mutex_);
    return launched_;
  }
  std::vector<pid_t> pids() {
    std::lock_guard lock(mutex_);
    return pids_;
  }
  void expectReaped(pid_t pid) {
    // 6000 rounds of 10 ms are the same 60 s as kPatience. Reaping follows a stop with some delay,
    // so a single look would not do.
    for (int round = 0; round < 6000 && !reaped(pid); ++round) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(reaped(pid)) << pid;
  }

  asio::io_context context_;
  // Built from context_, so it has to be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread thread_;
  std::vector<std::shared_ptr<SimulatorLogStreamer>> streamers_;
  std::mutex mutex_;
  std::vector<ChildProcessOptions> launched_;
  std::vector<pid_t> pids_;
};

TEST_F(SimulatorLogStreamerTest, SubscribersOfOneFilterShareAChildAndGetEveryLineInOrder) {
  auto udid = create("Phone");
  boot(udid);
  auto logs = streamer(settings());
  std::string firstID, secondID;
  auto first = subscribe(logs, udid, std::nullopt, &firstID);
  auto second = subscribe(logs, udid, std::nullopt, &secondID);
  EXPECT_EQ(await(logs->subscriberCount(udid)), 2u);
  EXPECT_TRUE(await(logs->isStreaming(udid)));
  // Two subscribers with the same simulator and no predicate count as one filter, hence a single
  // launch.
  ASSERT_EQ(launched().size(), 1u);
  EXPECT_THAT(launched()[0].arguments, ElementsAre("simctl", "spawn", udid, "log", "stream", "--style", "compact"));
  EXPECT_EQ(launched()[0].executablePath, toolRoot().string() + "/usr/bin/xcrun");
  EXPECT_EQ(launched()[0].environment->at("DEVELOPER_DIR"), developerDir().string());

  awaitFollowing(udid, {&first, &second});
  std::vector<std::string> numbered;
  for (int index = 0; index < 5000; ++index) numbered.push_back(logLine("line " + std::to_string(index)));
  // In several writes, so the child's output comes in many chunks.
  for (std::size_t start = 0; start < numbered.size(); start += 500) {
    append(udid, {numbered.begin() + static_cast<std::ptrdiff_t>(start),
                  numbered.begin() + static_cast<std::ptrdiff_t>(start + 500)});
  }
  // Order is kept, so once the last line has arrived the ones before it are there as well and the
  // lists can be compared whole.
  ASSERT_TRUE(first.waitForLine(numbered.back()));
  ASSERT_TRUE(second.waitForLine(numbered.back()));
  // The number of markers depends on timing, so only what follows them is compared.
  EXPECT_THAT(first.linesAfter("marker"), ElementsAreArray(numbered));
  EXPECT_THAT(second.linesAfter("marker"), ElementsAreArray(numbered));

  // A stranger's id, or another simulator's, changes nothing.
  await(logs->unsubscribe(udid, "not-a-subscriber"));
  // The id is genuine but given with another simulator, so the count below must stay at two.
  await(logs->unsubscribe("00000000-0000-0000-0000-000000000000", firstID));
  EXPECT_EQ(await(logs->subscriberCount(udid)), 2u);

  // Ends this subscription alone; the child goes on for the second subscriber.
  await(logs->unsubscribe(udid, firstID));
  ASSERT_TRUE(first.waitForEnd());
  EXPECT_EQ(first.lines()->end(), End::finished());
  EXPECT_TRUE(await(logs->isStreaming(udid)));
  append(udid, {logLine("for the second only")});
  ASSERT_TRUE(second.waitForLine(logLine("for the second only")));

  // The last one out stops the child at once; it is reaped.
  await(logs->unsubscribe(udid, secondID));
  EXPECT_FALSE(await(logs->isStreaming(udid)));
  EXPECT_EQ(await(logs->subscriberCount(udid)), 0u);
  ASSERT_TRUE(second.waitForEnd());
  EXPECT_EQ(second.lines()->end(), End::finished());
  expectReaped(pids()[0]);
}

TEST_F(SimulatorLogStreamerTest, EachFilterHasItsOwnChildAndSeesOnlyItsLines) {
  auto udid = create("Phone");
  boot(udid);
  auto logs = streamer(settings());
  const std::string taps = R"(eventMessage CONTAINS "tap")";
  const std::string keys = R"(eventMessage CONTAINS "key")";
  auto tapReader = subscribe(logs, udid, taps);
  auto keyReader = subscribe(logs, udid, keys);
  auto secondTapReader = subscribe(logs, udid, taps);
  EXPECT_EQ(await(logs->subscriberCount(udid)), 3u);
  // Three subscribers but two different predicates, so two children, in the order in which each
  // predicate first came up.
  ASSERT_EQ(launched().size(), 2u);
  EXPECT_THAT(launched()[0].arguments, ElementsAre("simctl", "spawn", udid, "log", "stream", "--style", "compact",
                                                   "--predicate", taps));
  EXPECT_THAT(launched()[1].arguments, ElementsAre("simctl", "spawn", udid, "log", "stream", "--style", "compact",
                                                   "--predicate", keys));

  awaitFollowing(udid, {&tapReader, &keyReader, &secondTapReader});
  // Each reader below waits for the last line its predicate lets through. "other" matches neither
  // and must not appear anywhere.
  append(udid, {logLine("tap 1"), logLine("key a"), logLine("tap 2"), logLine("key b"), logLine("other")});
  ASSERT_TRUE(tapReader.waitForLine(logLine("tap 2")));
  ASSERT_TRUE(keyReader.waitForLine(logLine("key b")));
  ASSERT_TRUE(secondTapReader.waitForLine(logLine("tap 2")));
  EXPECT_THAT(tapReader.linesAfter("marker"), ElementsAre(logLine("tap 1"), logLine("tap 2")));
  EXPECT_THAT(secondTapReader.linesAfter("marker"), ElementsAre(logLine("tap 1"), logLine("tap 2")));
  EXPECT_THAT(keyReader.linesAfter("marker"), ElementsAre(logLine("key a"), logLine("key b")));

  // stopAll ends every subscription and stops both children; a second call finds nothing.
  await(logs->stopAll());
  EXPECT_FALSE(await(logs->isStreaming(udid)));
  for (const Reader* reader : {&tapReader, &keyReader, &secondTapReader}) {
    ASSERT_TRUE(reader->waitForEnd());
    EXPECT_EQ(reader->lines()->end(), End::finished());
  }
  await(logs->stopAll());
  for (pid_t pid : pids()) expectReaped(pid);
}

TEST_F(SimulatorLogStreamerTest, ARemovedChildsEndNeverTouchesItsSuccessor) {
  auto udid = create("Phone");
  boot(udid);
  auto logs = streamer(settings());
  std::string oldID;
  auto old = subscribe(logs, udid, std::nullopt, &oldID);
  awaitFollowing(udid, {&old});
  // The only subscriber leaves, so the child is taken out at once, although its process may still
  // be ending.
  await(logs->unsubscribe(udid, oldID));
  auto successor = subscribe(logs, udid, std::nullopt);
  // The same simulator and filter as before, yet a second launch: the removed child is not taken
  // up again.
  ASSERT_EQ(pids().size(), 2u);
  // The old child's end is handled while the new one runs.
  expectReaped(pids()[0]);
  // What follows the reaping (its end of output, its end handler) runs on the
  // strand in a few more steps; give them time to run.
  for (int round = 0; round < 20; ++round) {
    // Each call is a round trip through the streamer, and the pause lets further steps queue up
    // behind it, for about 200 ms in all.
    await(logs->subscriberCount(udid));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(await(logs->isStreaming(udid)));
  EXPECT_EQ(await(logs->subscriberCount(udid)), 1u);
  // If the old child's end were matched by simulator and filter alone, it would have ended this
  // subscription.
  EXPECT_EQ(successor.lines()->end(), std::nullopt);
  awaitFollowing(udid, {&successor});
  append(udid, {logLine("still here")});
  ASSERT_TRUE(successor.waitForLine(logLine("still here")));
}

TEST_F(SimulatorLogStreamerTest, AChildsEndEndsItsSubscriptions) {
  auto booted = create("Booted");
  auto idle = create("Idle");
  boot(booted);
  auto logs = streamer(settings());

  // simctl refuses a simulator that is not booted: its standard error is the reason.
  auto refused = subscribe(logs, idle, std::nullopt);
  // The child does start, so the refusal reaches the subscriber as the end of its lines and not as
  // an exception from subscribe.
  ASSERT_TRUE(refused.waitForEnd());
  EXPECT_EQ(refused.lines()->end()->kind, End::Kind::failed);
  EXPECT_THAT(refused.lines()->end()->failure, HasSubstr("Unable to spawn a process in current state: Shutdown"));
  EXPECT_FALSE(await(logs->isStreaming(idle)));

  // A shut-down simulator ends its stream normally.
  auto running = subscribe(logs, booted, std::nullopt);
  awaitFollowing(booted, {&running});
  // Shut down through simctl, not through the streamer, so the streamer learns of it only from its
  // child's end.
  ASSERT_EQ(simctl({"shutdown", booted}).status, 0);
  ASSERT_TRUE(running.waitForEnd());
  EXPECT_EQ(running.lines()->end(), End::finished());
  EXPECT_FALSE(await(logs->isStreaming(booted)));
  for (pid_t pid : pids()) expectReaped(pid);
}

TEST_F(SimulatorLogStreamerTest, ReadsAChattyStandardErrorAndKeepsItsTail) {
  auto udid = create("Phone");
  boot(udid);
  auto logs = streamer(settings());
  // simctl repeats a predicate it cannot read on standard error: 100,000
  // bytes, more than a pipe holds, so a child nobody reads would never end.
  std::string predicate = "not a predicate ";
  // The opening text has 16 bytes and each piece, from "<0>" to "<9>", has three, so the loop
  // stops after 33,328 pieces at exactly 100,000 bytes.
  for (int index = 0; predicate.size() < 100000; ++index) predicate += "<" + std::to_string(index % 10) + ">";
  auto reader = subscribe(logs, udid, predicate);
  ASSERT_TRUE(reader.waitForEnd());
  auto end = *reader.lines()->end();
  EXPECT_EQ(end.kind, End::Kind::failed);
  // The end of the text, not its start ("log: Invalid predicate: ..."), cut to 240 characters.
  EXPECT_THAT(end.failure, StartsWith("<"));
  EXPECT_THAT(end.failure, ::testing::EndsWith("..."));
  // The 240 characters kept and the three dots.
  EXPECT_EQ(end.failure.size(), 243u);
}

TEST_F(SimulatorLogStreamerTest, BoundsTheBacklogOfAStalledSubscriber) {
  auto udid = create("Phone");
  boot(udid);
  auto settings = this->settings();
  // A line such as number 11999 has 86 bytes and costs 150 with the 64 added, so about 7,000 of
  // the 12,000 lines below fit into 1 MiB and the rest must be dropped.
  settings.maxBacklogBytes = 1024 * 1024;
  auto logs = streamer(settings);
  std::string readerID;
  // Needed only to see when the child follows the log. It leaves before the numbered lines are
  // written, and the stalled subscription keeps the child running.
  auto reading = subscribe(logs, udid, std::nullopt, &readerID);
  auto stalled = await(logs->subscribe(udid, std::nullopt));
  awaitFollowing(udid, {&reading});
  await(logs->unsubscribe(udid, readerID));

  std::vector<std::string> numbered;
  for (int index = 0; index < 12000; ++index) numbered.push_back(logLine("line " + std::to_string(index)));
  append(udid, numbered);
  // The stand-in reads what the log holds before it notices the shutdown, so
  // every line reaches the streamer before the subscription ends.
  ASSERT_EQ(simctl({"shutdown", udid}).status, 0);
  // Asks for the end without reading a line, since reading would make room in the backlog that is
  // being measured.
  for (int round = 0; round < 6000 && !stalled.lines->end(); ++round) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stalled.lines->end(), End::finished());

  // It kept the newest lines that fit, in order, and counted the rest.
  Reader late(stalled.lines);
  late.start(context_);
  ASSERT_TRUE(late.waitForEnd());
  auto kept = late.all();
  ASSERT_FALSE(kept.empty());
  // A line costs its bytes and 64 more.
  std::size_t cost = 0;
  for (const auto& line : kept) cost += line.size() + 64;
  EXPECT_LE(cost, settings.maxBacklogBytes);
  // One more line of ours would not have fitted, so nothing was dropped without need.
  EXPECT_GT(cost + numbered.back().size() + 64, settings.maxBacklogBytes);
  // The device's own lines (its shutdown) may follow ours.
  std::vector<std::string> keptOfOurs;
  for (const auto& line : kept) {
    // The pattern joins the end of the category to the start of our message, which leaves out the
    // markers.
    if (line.find("] line ") != std::string::npos) keptOfOurs.push_back(line);
  }
  ASSERT_FALSE(keptOfOurs.empty());
  // As many lines as were kept, counted back from the last one written: no gap, and none of the
  // older ones.
  EXPECT_THAT(keptOfOurs,
              ElementsAreArray(numbered.end() - static_cast<std::ptrdiff_t>(keptOfOurs.size()), numbered.end()));
  EXPECT_GE(stalled.lines->droppedLines(), numbered.size() - keptOfOurs.size());  // the markers too
}

// Subscriptions that end before any child runs, with what the launcher was asked to start.
TEST_F(SimulatorLogStreamerTest, RefusedStartsEndAtOnce) {
  const std::string udid = "6F9619FF-8B86-4011-B42D-00CF4FC964FF";
  // Filled by the launcher and read here without a lock, which works because await returns only
  // after subscribe is done.
  std::vector<ChildProcessOptions> asked;
  auto settings = this->settings();
  // Without a developer directory the options carry no environment, as checked at the end of the
  // loop.
  settings.developerDir.reset();
  settings.launch = [&asked](const ChildProcessOptions& options) -> ChildProcess {
    asked.push_back(options);
    throw std::system_error(ENOENT, std::generic_category(), "cannot launch " + options.executablePath);
  };
  auto logs = streamer(settings);

  struct Case {
    const char* name;
    std::string udid;
    std::optional<std::string> predicate;
    std::vector<std::string> predicateArguments;  // none when nothing is launched or none is passed
    bool launched;
    std::string failure;
  };
  // A system_error adds a colon and the system's text for ENOENT to the message it was given.
  const std::string launchFailure = "cannot launch " + toolRoot().string() + "/usr/bin/xcrun: No such file or directory";
  // A predicate of blanks counts as none, while any other is passed on with its blanks. A device
  // that is not a UDID is refused before the launcher is asked.
  const Case cases[] = {
      {"no predicate", udid, std::nullopt, {}, true, launchFailure},
      {"empty predicate", udid, "", {}, true, launchFailure},
      {"blank predicate", udid, " \n\t ", {}, true, launchFailure},
      {"padded predicate passes untrimmed", udid, R"( process == "x" )", {"--predicate", R"( process == "x" )"}, true,
       launchFailure},
      {"lower-case UDID", "6f9619ff-8b86-4011-b42d-00cf4fc964ff", std::nullopt, {}, true, launchFailure},
      {"the word booted", "booted", std::nullopt, {}, false, "Invalid device: booted"},
      {"an option", "--help", std::nullopt, {}, false, "Invalid device: --help"},
      {"empty UDID", "", std::nullopt, {}, false, "Invalid device: (empty)"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The launcher only ever adds, so each row needs an empty list for its count.
    asked.clear();
    auto subscription = await(logs->subscribe(testCase.udid, testCase.predicate));
    // The end is already set when subscribe returns, so there is no waiting here as there is for a
    // child that starts and then fails.
    EXPECT_EQ(subscription.lines->end(), End::failed(testCase.failure));
    EXPECT_EQ(await(subscription.lines->next()), std::nullopt);
    EXPECT_FALSE(await(logs->isStreaming(testCase.udid)));
    ASSERT_EQ(asked.size(), testCase.launched ? 1u : 0u);
    if (!testCase.launched) continue;
    // The UDID goes out as the caller wrote it, so the lower-case row expects lower case.
    std::vector<std::string> expected = {"simctl", "spawn", testCase.udid, "log", "stream", "--style", "compact"};
    expected.insert(expected.end(), testCase.predicateArguments.begin(), testCase.predicateArguments.end());
    EXPECT_EQ(asked[0].arguments, expected);
    EXPECT_FALSE(asked[0].environment.has_value());  // the host's own environment
  }
  // Every subscribe tries again.
  asked.clear();
  await(logs->subscribe(udid, std::nullopt));
  // The first row already failed with this simulator and no predicate, and that failure is not
  // remembered.
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace tessaran::testing
