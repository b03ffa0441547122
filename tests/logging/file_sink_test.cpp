/*
 * Tests a log sink that buffers events as JSON lines, appends them to a file, and moves that file
 * aside by size or age, with optional compression and pruning. The fixture's makeSink gives a sink
 * a clock and a timer that the test controls: changing now_ moves time, firing timer_ flushes, and
 * reported errors collect as text in errors_. A typical test writes events to a sink in a
 * temporary folder, then reads file names and contents back from disk. Buffered lines are not on
 * disk yet, so a test calls flush() or forces a rotation before it expects them there. Rotated
 * names carry the fake clock's time and a counter, so tests can spell them out exactly.
 */
#include "logging/file_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "logging/log_configuration.h"
#include "logging/sink_test_events.h"
#include "support/compression_decoders.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::sinkTestEvent;
using Compression = FileSink::Compression;

// Compression::none would fall into the default as well and be decoded as lzfse, so pass a real
// compression here.
compression::Algorithm algorithmFor(Compression compression) {
  switch (compression) {
    case Compression::zlib: return compression::Algorithm::zlib;
    case Compression::lz4: return compression::Algorithm::lz4;
    case Compression::lzma: return compression::Algorithm::lzma;
    default: return compression::Algorithm::lzfse;
  }
}

// 2026-12-10T18:11:27Z
const Date kStart = Date(std::chrono::seconds(1'796'926'287));

// A timer the test fires by hand; cancel() fires at once, as the real one does.
class ManualTimer final : public FileSink::FlushTimer {
 public:
  // Lives outside the timer because the sink owns its timer through a unique_ptr; the test keeps
  // its own reference to this state and can inspect or fire it at any time.
  struct Shared {
    int starts = 0;
    std::chrono::nanoseconds lastDelay{0};
    std::function<void()> pending;
  };
  explicit ManualTimer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Replaces a pending callback without running it. The count in starts lets a test tell one
  // arming from several.
  void start(std::chrono::nanoseconds delay, std::function<void()> fire) override {
    ++shared_->starts;
    shared_->lastDelay = delay;
    shared_->pending = std::move(fire);
  }
  void cancel() override { fireNow(*shared_); }
  // Empties pending before the call, so a callback that arms the timer again is not wiped out
  // afterwards, and a second fireNow() does nothing.
  static void fireNow(Shared& shared) {
    if (auto fire = std::exchange(shared.pending, nullptr)) fire();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The sinks are locals of the test bodies, so they are gone before the members that their
// callbacks reach through this.
class FileSinkTest : public ::testing::Test {
 protected:
  // The clock reads now_ at each call, so a test moves time for a sink that already exists. Timers
  // share timer_'s state, however many the sink makes.
  FileSink::Environment environment() {
    return {.now = [this] { return now_; },
            .makeTimer = [shared = timer_] { return std::make_unique<ManualTimer>(shared); }};
  }

  // By default the buffer holds 4096 bytes and the interval is 0, which arms no timer: lines reach
  // the file through flush(), a full buffer, a rotation or the sink's destruction.
  std::unique_ptr<FileSink> makeSink(std::string fileName, FileSink::Rotation rotation,
                                     FileSink::Buffering buffering = FileSink::Buffering(4096, 0),
                                     FileSink::FileOptions options = {}) {
    return std::make_unique<FileSink>(folder_ / fileName, rotation, buffering, std::nullopt, std::nullopt, options,
                                      true, [this](const std::exception& error) { errors_.push_back(error.what()); },
                                      environment());
  }

  // Sorted because a directory iterator gives no fixed order. '-' sorts before '.', so
  // "events-2026..." comes ahead of "events.jsonl", and tests list or index the names in that
  // order.
  std::vector<std::string> fileNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A missing file reads as an empty string too, so comparing with "" shows that nothing was
  // written, not that the file exists.
  static std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a sink
  // opens the file. An existing file is overwritten.
  static void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Counts a line only once its newline is there: an unfinished last line is left out, so a
  // cut-off write shows up as a missing message.
  static std::vector<std::string> messagesIn(const std::string& text) {
    std::vector<std::string> messages;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      messages.push_back(json::JsonReader(json::parse(text.substr(start, end - start))).get<std::string>("message"));
    }
    return messages;
  }
  // The bytes one event takes in the file: its encoded JSON plus the newline.
  static std::size_t lineBytes(const LogEvent& event) { return makeLogEventEncoder(true).encode(event).size() + 1; }

  testing::TempFolder folder_;
  Date now_ = kStart;
  std::shared_ptr<ManualTimer::Shared> timer_ = std::make_shared<ManualTimer::Shared>();
  std::vector<std::string> errors_;
};

TEST_F(FileSinkTest, BuffersJsonLinesUntilFlushed) {
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0));
  sink->write(sinkTestEvent("one"));
  sink->write(sinkTestEvent("two/three"));
  EXPECT_EQ(readText(folder_ / "events.jsonl"), "");
  sink->flush();
  const std::string text = readText(folder_ / "events.jsonl");
  EXPECT_EQ(messagesIn(text), (std::vector<std::string>{"one", "two/three"}));
  EXPECT_NE(text.find("\"two/three\""), std::string::npos);  // slashes as they are
  // The timestamp is the event's own, a year before the sink's clock at kStart: the clock dates
  // rotations, not log lines.
  EXPECT_NE(text.find("\"timestamp\":\"2025-12-10T18:11:27Z\""), std::string::npos);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FileSinkTest, AFullBufferIsWrittenAtOnce) {
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0), FileSink::Buffering(4096, 0));
  const LogEvent event = sinkTestEvent(std::string(1000, 'x'));
  // Each line is 1000 bytes of message plus its JSON frame, so three stay under 4096 bytes and
  // four pass it.
  for (int i = 0; i < 3; ++i) sink->write(event);
  EXPECT_EQ(readText(folder_ / "events.jsonl"), "");
  sink->write(event);  // the fourth line carries the buffer past 4096 bytes
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")).size(), 4u);
}

TEST_F(FileSinkTest, RotatesBeforeTheWriteThatWouldPassTheSizeLimit) {
  const LogEvent event = sinkTestEvent("sized");
  const std::size_t line = lineBytes(event);
  // Chosen so that one more line fits and a second passes the limit by a single byte. With a
  // 200-byte line the prefill is 261745: the first write makes 261945, the second would make
  // 262145 against a limit of 262144.
  const std::size_t prefill = 262144 - 2 * line + 1;
  writeText(folder_ / "events.jsonl", std::string(prefill - 1, 'p') + "\n");
  auto sink = makeSink("events.jsonl", FileSink::Rotation(262144, 5));
  sink->write(event);  // fits: buffered
  sink->write(event);  // would pass the limit: the buffered line goes to the old file first
  sink->flush();
  const std::string rotated = "events-2026-12-10T181127-1.jsonl";
  EXPECT_EQ(fileNames(), (std::vector<std::string>{rotated, "events.jsonl"}));
  // The old file holds the prefill and the first event. Bytes still in the buffer must count
  // towards the size, or the second write would not have rotated.
  EXPECT_EQ(std::filesystem::file_size(folder_ / rotated), prefill + line);
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")), (std::vector<std::string>{"sized"}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FileSinkTest, ALineLongerThanTheLimitRotatesEvenAnEmptyFile) {
  // A limit of 1 is raised to the minimum of 262144, so the message has to be longer than that to
  // pass it.
  auto sink = makeSink("events.jsonl", FileSink::Rotation(1));
  sink->write(sinkTestEvent(std::string(300'000, 'x')));
  sink->flush();
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"events-2026-12-10T181127-1.jsonl", "events.jsonl"}));
  // The empty file is moved aside once, and the long line then goes whole into the new file
  // instead of rotating again.
  EXPECT_EQ(std::filesystem::file_size(folder_ / "events-2026-12-10T181127-1.jsonl"), 0u);
  EXPECT_GT(std::filesystem::file_size(folder_ / "events.jsonl"), 300'000u);
}

TEST_F(FileSinkTest, RotatesByAgeOnTheFakeClock) {
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0, 5, 60));
  sink->write(sinkTestEvent("first"));
  // The age limit is inclusive: at 59 seconds the file stays, at 60 the next write rotates it.
  now_ += std::chrono::seconds(59);
  sink->write(sinkTestEvent("second"));
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"events.jsonl"}));
  now_ += std::chrono::seconds(1);
  sink->write(sinkTestEvent("third"));
  sink->flush();
  // The name carries the time of the rotation, 60 seconds after kStart, not the time the file was
  // begun.
  const std::string rotated = "events-2026-12-10T181227-1.jsonl";
  EXPECT_EQ(fileNames(), (std::vector<std::string>{rotated, "events.jsonl"}));
  EXPECT_EQ(messagesIn(readText(folder_ / rotated)), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")), (std::vector<std::string>{"third"}));
}

TEST_F(FileSinkTest, AnExistingFileOlderThanTheLimitRotatesAtTheFirstWrite) {
  writeText(folder_ / "events.jsonl", "{\"message\":\"old\"}\n");
  // The existing file gets its date from the file system and so from real time. The fake clock is
  // therefore set from the real one, two hours ahead, well past the limit of 3600 seconds.
  now_ = std::chrono::system_clock::now() + std::chrono::hours(2);
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0, 5, 3600));
  sink->write(sinkTestEvent("new"));
  sink->flush();
  ASSERT_EQ(fileNames().size(), 2u);
  // The rotated name depends on the real time here, so it is found by its place in the sorted
  // list: '-' puts it before "events.jsonl".
  EXPECT_EQ(readText(folder_ / fileNames()[0]), "{\"message\":\"old\"}\n");
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")), (std::vector<std::string>{"new"}));
}

TEST_F(FileSinkTest, AFileWithoutExtensionRotatesToJsonl) {
  auto sink = makeSink("events", FileSink::Rotation(0, 5, 1));
  sink->write(sinkTestEvent("a"));
  now_ += std::chrono::seconds(1);
  sink->write(sinkTestEvent("b"));
  // The second line is still buffered. The names alone matter here, and rotation happens within
  // write().
  EXPECT_EQ(fileNames(), (std::vector<std::string>{"events", "events-2026-12-10T181128-1.jsonl"}));
}

// A restart within the same second (or a neighbouring sink of the same base
// name) must never destroy an earlier rotated file: a taken name, plain or
// compressed, moves the counter on.
TEST_F(FileSinkTest, ARotationNeverReplacesAnExistingFile) {
  writeText(folder_ / "events-2026-12-10T181127-1.jsonl", "earlier run\n");
  writeText(folder_ / "events-2026-12-10T181127-2.jsonl.lzfse", "earlier compressed\n");
  auto sink = makeSink("events.jsonl", FileSink::Rotation(1, 10));
  sink->write(sinkTestEvent("first"));
  // The limit is clamped to 262144, so this long line forces the rotation that moves "first"
  // aside.
  sink->write(sinkTestEvent(std::string(300'000, 'x')));
  EXPECT_EQ(readText(folder_ / "events-2026-12-10T181127-1.jsonl"), "earlier run\n");
  EXPECT_EQ(readText(folder_ / "events-2026-12-10T181127-2.jsonl.lzfse"), "earlier compressed\n");
  // Counter 1 is taken by a plain file and 2 by a compressed one. The second counts although this
  // sink does not compress, so the rotation lands on 3.
  EXPECT_EQ(messagesIn(readText(folder_ / "events-2026-12-10T181127-3.jsonl")), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FileSinkTest, PruningKeepsTheNewestRotatedFilesAndNothingElseIsTouched) {
  // Files of neighbours and look-alikes that are not this sink's rotated files.
  const std::vector<std::string> neighbours{
      "events-debug.jsonl",                        // another sink's active file
      "events-debug-2026-12-10T181127-1.jsonl",    // another sink's rotated file
      "events-2026-12-10T181127-x.jsonl",          // counter not a number
      "events-2026-12-10T18:11:27-1.jsonl",        // timestamp of another shape
      "events-2026-12-10T181127-1.jsonl.bak",      // another extension
      "events-2026-12-10T181127-1.log",
      "other-2026-12-10T181127-1.jsonl",
  };
  for (const auto& name : neighbours) writeText(folder_ / name, "keep\n");
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0, 3, 1));
  // Event 0 is written at :27. Each later event finds the file a second old and rotates it first,
  // so event 1 makes "181128-1" and event 5 makes "181132-5". The counter runs on across rotations
  // even though the timestamp differs each time.
  for (int i = 0; i < 6; ++i) {
    sink->write(sinkTestEvent("event " + std::to_string(i)));
    now_ += std::chrono::seconds(1);
  }
  // Five rotations; the three newest are kept.
  std::vector<std::string> expected = neighbours;
  for (const char* name : {"events-2026-12-10T181130-3.jsonl", "events-2026-12-10T181131-4.jsonl",
                           "events-2026-12-10T181132-5.jsonl", "events.jsonl"}) {
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fileNames(), expected);
  // The last rotation moved event 4 aside; event 5, which caused it, is still in the buffer.
  EXPECT_EQ(messagesIn(readText(folder_ / "events-2026-12-10T181132-5.jsonl")), (std::vector<std::string>{"event 4"}));
}

TEST_F(FileSinkTest, RotatedFileNamesHaveOneExactForm) {
  struct Case {
    const char* name;
    bool rotated;
  };
  const Case cases[] = {
      {"events-2026-12-10T181127-1.jsonl", true},
      {"events-2026-12-10T181127-12345.jsonl", true},
      {"events-2026-12-10T181127-1.jsonl.lzfse", true},
      {"events-2026-12-10T181127-1.jsonl.zlib", false},  // compressed under another setting
      {"events-2026-12-10T181127-.jsonl", false},
      {"events-2026-12-10T181127-1.jsonl.", false},
      {"events-2026-12-10T181127-1jsonl", false},
      {"events-debug-2026-12-10T181127-1.jsonl", false},
      {"events-2026-12-10T181127-1.json", false},
      {"Events-2026-12-10T181127-1.jsonl", false},
      {"events", false},
      {"events-", false},
  };
  // The whole name must match, including case: base name, timestamp, a counter of at least one
  // digit, the extension, and then nothing or the suffix of the sink's own compression.
  for (const auto& [name, rotated] : cases) {
    EXPECT_EQ(FileSink::isRotatedFileName(name, "events", "jsonl", Compression::lzfse), rotated) << name;
  }
  // The same name that matched under lzfse is foreign to a sink that does not compress.
  EXPECT_FALSE(FileSink::isRotatedFileName("events-2026-12-10T181127-1.jsonl.lzfse", "events", "jsonl", Compression::none));
}

TEST_F(FileSinkTest, EveryCompressionRoundTripsAndReplacesTheRotatedFile) {
  for (Compression compression : {Compression::zlib, Compression::lz4, Compression::lzfse, Compression::lzma}) {
    testing::TempFolder folder;
    // The previous pass left the clock a second ahead. Setting it back gives each compression the
    // same rotated name, "181128-1", in its own folder.
    now_ = kStart;
    auto sink = std::make_unique<FileSink>(folder / "events.jsonl", FileSink::Rotation(0, 5, 1, compression),
                                           FileSink::Buffering(4096, 0), std::nullopt, std::nullopt,
                                           FileSink::FileOptions{}, true, nullptr, environment());
    for (int i = 0; i < 200; ++i) sink->write(sinkTestEvent("line " + std::to_string(i)));
    sink->flush();
    // Taken after the flush and before the rotation, so it is exactly what the compressed file
    // must decode to, although the 200 lines went out in several writes.
    const std::string plain = readText(folder / "events.jsonl");
    now_ += std::chrono::seconds(1);
    // One second reaches the age limit, so this write rotates and compresses before it returns;
    // the checks below need no waiting.
    sink->write(sinkTestEvent("after"));
    const std::string raw(rawValue(compression));
    const auto compressed = folder / ("events-2026-12-10T181128-1.jsonl." + raw);
    EXPECT_FALSE(std::filesystem::exists(folder / "events-2026-12-10T181128-1.jsonl")) << raw;
    const std::string stored = readText(compressed);
    auto decoded = testing::decode(algorithmFor(compression), testing::Bytes(stored.begin(), stored.end()));
    ASSERT_TRUE(decoded) << raw;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain) << raw;
  }
}

TEST_F(FileSinkTest, AFailedCompressionLeavesNoPartialFile) {
  // Reading a folder fails after the destination has been created.
  std::filesystem::create_directory(folder_ / "unreadable");
  EXPECT_FALSE(FileSink::compressFile(folder_ / "unreadable", folder_ / "out.lzma", Compression::lzma));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "out.lzma"));
  // An existing destination is neither replaced nor deleted.
  writeText(folder_ / "source", "data");
  writeText(folder_ / "taken.zlib", "mine");
  EXPECT_FALSE(FileSink::compressFile(folder_ / "source", folder_ / "taken.zlib", Compression::zlib));
  EXPECT_EQ(readText(folder_ / "taken.zlib"), "mine");
  // The same source compresses once the destination is free, so the refusal above came from the
  // taken name and not from the source.
  EXPECT_TRUE(FileSink::compressFile(folder_ / "source", folder_ / "fresh.zlib", Compression::zlib));
}

TEST_F(FileSinkTest, AnEmptyRotatedFileCompressesToTheEmptyStream) {
  auto sink = makeSink("events.jsonl", FileSink::Rotation(1, 5, 0, Compression::lzfse));
  sink->write(sinkTestEvent(std::string(300'000, 'x')));
  // The long line moves an empty file aside, and an LZFSE stream without data is just its end
  // marker.
  EXPECT_EQ(readText(folder_ / "events-2026-12-10T181127-1.jsonl.lzfse"), "bvx$");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "events-2026-12-10T181127-1.jsonl"));
}

TEST_F(FileSinkTest, TheFlushTimerIsArmedOnceAndWritesTheBuffer) {
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0), FileSink::Buffering(4096, 1.5));
  sink->write(sinkTestEvent("a"));
  sink->write(sinkTestEvent("b"));
  // The second write leaves the pending timer alone. Restarting it on each write would let a
  // steady trickle of events put off the flush again and again.
  EXPECT_EQ(timer_->starts, 1);
  EXPECT_EQ(timer_->lastDelay, std::chrono::milliseconds(1500));
  EXPECT_EQ(readText(folder_ / "events.jsonl"), "");
  ManualTimer::fireNow(*timer_);
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")), (std::vector<std::string>{"a", "b"}));
  sink->write(sinkTestEvent("c"));
  // The fired timer is spent, so the next buffered line has to arm a new one.
  EXPECT_EQ(timer_->starts, 2);

  // clear() cancels the pending timer, whose flush then finds nothing.
  sink->clear();
  // No pending callback shows that clear() cancelled the timer, and the missing file shows that
  // the flush fired by the cancel did not write "c" back.
  EXPECT_FALSE(timer_->pending);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "events.jsonl"));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(FileSinkTest, NoTimerStartsWithoutAFlushInterval) {
  // The constructor turns the interval of -1 into 0, which means no timed flush.
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0), FileSink::Buffering(100, -1));
  sink->write(sinkTestEvent("a"));
  EXPECT_EQ(timer_->starts, 0);
}

TEST_F(FileSinkTest, TheRealTimerFlushesOnItsOwnThread) {
  // Built without the fixture's environment, so the real clock and timer are used, with an
  // interval of 10 ms.
  auto sink = std::make_unique<FileSink>(folder_ / "events.jsonl", FileSink::Rotation(0), FileSink::Buffering(4096, 0.01));
  sink->write(sinkTestEvent("a"));
  // Polls for up to about five seconds, so a slow machine passes while a timer that never fires
  // still ends the test. file_size() throws on a missing path, so the loop relies on the file
  // existing before its first flush.
  for (int i = 0; i < 500 && std::filesystem::file_size(folder_ / "events.jsonl") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")), (std::vector<std::string>{"a"}));
}

TEST_F(FileSinkTest, LinesStillBufferedAreWrittenWhenTheSinkGoes) {
  // The temporary sink is destroyed at the end of this statement. The test never fires the timer
  // itself, so the line can only arrive through the sink's destruction.
  makeSink("events.jsonl", FileSink::Rotation(0), FileSink::Buffering(4096, 60))->write(sinkTestEvent("last words"));
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")), (std::vector<std::string>{"last words"}));
}

TEST_F(FileSinkTest, ClearDiscardsTheBufferAndReportsAMissingFile) {
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0));
  // Nothing has been written yet, so there is no file to delete. clear() passes that to the error
  // handler instead of throwing.
  sink->clear();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("Could not delete the log file"), std::string::npos);
  sink->write(sinkTestEvent("gone"));
  sink->clear();
  sink->write(sinkTestEvent("kept"));
  sink->flush();
  // The sink stays usable after clear(): the next write starts a new file, and "gone" must not
  // come back from the buffer.
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")), (std::vector<std::string>{"kept"}));
}

TEST_F(FileSinkTest, AnEventThatCannotBeEncodedIsReportedAndDropped) {
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0));
  LogEvent event = sinkTestEvent("nan");
  // JSON has no form for NaN, so encoding fails. The event must leave nothing behind in the
  // buffer, or the line after it would be damaged.
  event.metadata["ratio"] = std::nan("");
  sink->write(event);
  sink->write(sinkTestEvent("fine"));
  sink->flush();
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_EQ(messagesIn(readText(folder_ / "events.jsonl")), (std::vector<std::string>{"fine"}));
}

TEST_F(FileSinkTest, WhileTheFileCannotBeWrittenTheBufferStaysBoundedAndCountsDrops) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Every write to /dev/full fails with ENOSPC. No rotation and no clear():
  // the sink must never try to move or delete it.
  FileSink sink("/dev/full", FileSink::Rotation(0), FileSink::Buffering(4096, 0), std::nullopt, std::nullopt,
                FileSink::FileOptions{}, true, [this](const std::exception& error) { errors_.push_back(error.what()); },
                environment());
  const LogEvent event = sinkTestEvent(std::string(1000, 'x'));
  const std::size_t line = lineBytes(event);
  // The buffer is bounded at 1 MiB, counted in whole lines. With 1200-byte lines, 873 fit, and
  // each further event is dropped and counted.
  const std::size_t fitting = (1024 * 1024) / line;
  for (std::size_t i = 0; i < fitting + 10; ++i) sink.write(event);
  EXPECT_EQ(sink.droppedLineCount(), 10u);
  // Failed writes are reported repeatedly, while the full buffer is reported once for all ten
  // drops, so the handler is not flooded.
  EXPECT_GT(errors_.size(), 1u);
  const auto fullReports = std::count_if(errors_.begin(), errors_.end(),
                                         [](const std::string& e) { return e.find("Log buffer full") != std::string::npos; });
  EXPECT_EQ(fullReports, 1);
}

TEST_F(FileSinkTest, ProtectionMakesTheFilesOwnerOnly) {
  auto sink = makeSink("events.jsonl", FileSink::Rotation(0, 5, 1), FileSink::Buffering(4096, 0),
                       FileSink::FileOptions{.protection = FileSink::FileProtection::complete});
  sink->write(sinkTestEvent("a"));
  now_ += std::chrono::seconds(1);
  // Rotates, so the loop below checks both the moved file and the newly created one.
  sink->write(sinkTestEvent("b"));
  for (const auto& name : fileNames()) {
    struct stat info {};
    ASSERT_EQ(stat((folder_ / name).c_str(), &info), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST(FileSinkRecords, ConstructionClampsAndDecodingKeepsTheValues) {
  // A size limit of zero or less becomes 0, which turns size rotation off; a positive one is
  // raised to at least 262144. At least one rotated file is kept.
  EXPECT_EQ(FileSink::Rotation(1000).maxBytes, 262144);
  EXPECT_EQ(FileSink::Rotation(262143).maxBytes, 262144);
  EXPECT_EQ(FileSink::Rotation(300000).maxBytes, 300000);
  EXPECT_EQ(FileSink::Rotation(0).maxBytes, 0);
  EXPECT_EQ(FileSink::Rotation(-5).maxBytes, 0);
  EXPECT_EQ(FileSink::Rotation(0, 0).maxFiles, 1);
  EXPECT_EQ(FileSink::Rotation(0, 1, -1).maxAgeSeconds, 0);
  // Comparisons with NaN are false, so a plain test for values below zero would let it through.
  EXPECT_EQ(FileSink::Rotation(0, 1, std::nan("")).maxAgeSeconds, 0);
  EXPECT_EQ(FileSink::Buffering(100).maxBytes, 4096);
  EXPECT_EQ(FileSink::Buffering(4096, -1).flushInterval, 0);

  // Decoding skips the clamping, so stored settings come back and are encoded again exactly as
  // they were, even values the constructor would change.
  auto rotation = json::decode<FileSink::Rotation>(
      json::parse(R"({"maxBytes":1000,"maxFiles":0,"maxAgeSeconds":-1,"compression":"lzfse"})"));
  EXPECT_EQ(rotation, FileSink::Rotation::unclamped(1000, 0, -1, Compression::lzfse));
  EXPECT_EQ(json::encodeText(rotation), R"({"compression":"lzfse","maxAgeSeconds":-1.0,"maxBytes":1000,"maxFiles":0})");
  EXPECT_THROW(json::decode<FileSink::Rotation>(json::parse(R"({"maxBytes":1,"maxFiles":1,"maxAgeSeconds":0,"compression":"zip"})")),
               json::DecodingError);
  // A missing compression is an error like an unknown one; it does not fall back to a default.
  EXPECT_THROW(json::decode<FileSink::Rotation>(json::parse(R"({"maxBytes":1,"maxFiles":1,"maxAgeSeconds":0})")),
               json::DecodingError);

  auto buffering = json::decode<FileSink::Buffering>(json::parse(R"({"maxBytes":100,"flushInterval":-1})"));
  EXPECT_EQ(buffering, FileSink::Buffering::unclamped(100, -1));
  EXPECT_EQ(json::encodeText(buffering), R"({"flushInterval":-1.0,"maxBytes":100})");
  EXPECT_EQ(rawValue(FileSink::FileProtection::completeUntilFirstUserAuthentication), "completeUntilFirstUserAuthentication");
}

TEST(FileSinkRecords, TheConfigurationGivesTheJsonSetting) {
  LogConfiguration configuration;
  configuration.deterministicJSON = true;
  testing::TempFolder folder;
  // Declared after the folder, so the sink is destroyed first and the folder is still there if it
  // has anything left to do.
  FileSink sink(folder / "events.jsonl", configuration, FileSink::Rotation(0), FileSink::Buffering());
  EXPECT_EQ(sink.url(), folder / "events.jsonl");
  EXPECT_EQ(sink.rotation(), FileSink::Rotation(0));
  EXPECT_TRUE(sink.deterministicJSON());
  configuration.deterministicJSON = false;
  // Checking both values catches a constructor that ignores the configuration and uses a fixed
  // setting.
  EXPECT_FALSE(FileSink(folder / "other.jsonl", configuration, FileSink::Rotation(0), FileSink::Buffering()).deterministicJSON());
}

// The folder itself depends on the machine and the user, so the test holds only to the file name
// and to the path being absolute.
TEST(FileSinkRecords, DefaultURLLiesInTheCachesFolder) {
  const auto url = FileSink::defaultURL("events.jsonl");
  EXPECT_EQ(url.filename(), "events.jsonl");
  EXPECT_TRUE(url.is_absolute());
}

}  // namespace
}  // namespace tessaran
