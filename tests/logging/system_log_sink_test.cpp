/*
 * Checks how OSLogSink turns events into system log entries. In the fixture the sink gets its
 * handles from a factory that makes recording ones, and all of them append to a single Journal,
 * whose switches can also disable entries or make them fail. Tests change those switches after the
 * sink exists, which works because the handles refer to the Journal and do not copy it. The last
 * test passes no factory and so reaches the real log of the machine it runs on.
 */
#include "logging/system_log_sink.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "logging/sink_test_events.h"

namespace tessaran {
namespace {

using testing::sinkTestEvent;
using system_log::EntryType;

struct Entry {
  std::string subsystem;
  std::string category;
  EntryType type;
  std::string format;
  std::string text;
  // Compares all five fields, so a test can check a whole list of entries, order included, in one
  // step.
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Journal {
  std::vector<Entry> entries;
  int handlesMade = 0;
  bool enabled = true;
  // A default error_code converts to false and stands for success; any other value makes emit
  // refuse entries.
  std::error_code failure;
};

class RecordingHandle final : public system_log::Handle {
 public:
  // The journal is held by reference and has to outlive the handle, while the two names are moved
  // in and owned.
  RecordingHandle(Journal& journal, std::string subsystem, std::string category)
      : journal_(journal), subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  // Looked up on each call, so switching the flag also affects a handle the sink has already kept.
  bool isEnabled(EntryType) const override { return journal_.enabled; }
  std::error_code emit(EntryType type, std::string_view format, std::string_view text) override {
    // Returns before the push, so a refused entry never shows up in entries.
    if (journal_.failure) return journal_.failure;
    journal_.entries.push_back({subsystem_, category_, type, std::string(format), std::string(text)});
    return {};
  }

 private:
  Journal& journal_;
  std::string subsystem_;
  std::string category_;
};

class OSLogSinkTest : public ::testing::Test {
 protected:
  OSLogSink makeSink(LogPrivacy privacy) {
    return OSLogSink(
        privacy, std::nullopt, [this](const std::exception& error) { errors_.push_back(error.what()); },
        [this](const std::string& subsystem, const std::string& category) {
          // Counts calls of the factory, not entries, which lets a test see whether the sink
          // reuses a handle.
          ++journal_.handlesMade;
          return std::make_unique<RecordingHandle>(journal_, subsystem, category);
        });
  }

  Journal journal_;
  std::vector<std::string> errors_;
};

TEST_F(OSLogSinkTest, WritesTheCompactMessageUnderTheEventsOwnSubsystemAndCategory) {
  auto sink = makeSink(LogPrivacy::private_);
  sink.write(sinkTestEvent("plain"));
  LogEvent detailed = sinkTestEvent("detailed", LogLevel::error);
  detailed.category = "http";
  detailed.tags = {"a", "b"};
  detailed.source = SourceLocation{"Host/Server.cpp", "serve()", 42};
  sink.write(detailed);
  // Tags and source are appended only when the event has them, so the first text is the bare
  // message. The source is given as file and line; the function name "serve()" is left out.
  const std::vector<Entry> expected{
      {"io.tessaran.tests", "sinks", EntryType::info, "%{private}s", "plain"},
      {"io.tessaran.tests", "http", EntryType::error, "%{private}s", "detailed | tags=[a b] | src=Host/Server.cpp:42"},
  };
  EXPECT_EQ(journal_.entries, expected);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(OSLogSinkTest, KeepsOneHandlePerSubsystemAndCategory) {
  auto sink = makeSink(LogPrivacy::public_);
  LogEvent first = sinkTestEvent("1");
  LogEvent second = first;
  second.category = "other";
  sink.write(first);
  sink.write(second);
  sink.write(first);
  // Three writes but two distinct pairs: the third finds the handle made for the first. The
  // category alone is enough to make a pair differ.
  EXPECT_EQ(journal_.handlesMade, 2);
  EXPECT_EQ(sink.handleCount(), 2u);
}

TEST_F(OSLogSinkTest, LevelsAndPrivacyPickTypeAndFormat) {
  // Seven levels fall onto five types: trace and debug share debug, notice and warning share
  // defaultType, and critical becomes fault.
  const std::pair<LogLevel, EntryType> levels[] = {
      {LogLevel::trace, EntryType::debug},         {LogLevel::debug, EntryType::debug},
      {LogLevel::info, EntryType::info},           {LogLevel::notice, EntryType::defaultType},
      {LogLevel::warning, EntryType::defaultType}, {LogLevel::error, EntryType::error},
      {LogLevel::critical, EntryType::fault},
  };
  for (auto [level, type] : levels) EXPECT_EQ(OSLogSink::entryType(level), type) << logLevelName(level);
  EXPECT_EQ(OSLogSink::format(LogPrivacy::public_), "%{public}s");
  EXPECT_EQ(OSLogSink::format(LogPrivacy::private_), "%{private}s");
  EXPECT_EQ(OSLogSink::format(LogPrivacy::sensitive), "%{sensitive}s");
  auto sink = makeSink(LogPrivacy::sensitive);
  sink.write(sinkTestEvent("secret-ish"));
  EXPECT_EQ(journal_.entries.at(0).format, "%{sensitive}s");
  EXPECT_EQ(sink.redactionKeys(), std::nullopt);
  sink.flush();
}

TEST_F(OSLogSinkTest, ADisabledTypeIsSkippedSilentlyAndARefusedEntryIsReported) {
  auto sink = makeSink(LogPrivacy::public_);
  journal_.enabled = false;
  sink.write(sinkTestEvent("dropped"));
  EXPECT_TRUE(journal_.entries.empty());
  // A disabled type is a normal outcome, so it must not reach the error handler, unlike the
  // refusal below.
  EXPECT_TRUE(errors_.empty());
  journal_.enabled = true;
  journal_.failure = std::make_error_code(std::errc::no_such_file_or_directory);
  sink.write(sinkTestEvent("refused"));
  ASSERT_EQ(errors_.size(), 1u);
  // Only the fixed part of the message is searched for, which leaves the rest of the wording free.
  EXPECT_NE(errors_[0].find("The system log refused an entry"), std::string::npos);
}

TEST(OSLogSinkJournal, WithoutAJournalEveryEntryIsReportedAtOnce) {
  std::vector<std::string> errors;
  // errors is declared before the sink because the handler refers to it and may run as long as the
  // sink lives.
  OSLogSink sink(LogPrivacy::public_, std::nullopt, [&](const std::exception& error) { errors.push_back(error.what()); });
  sink.write(sinkTestEvent("to the journal"));
  // The right result depends on the machine: with the systemd journal socket present the entry is
  // accepted, otherwise a single write must yield exactly one error.
  if (std::filesystem::exists("/run/systemd/journal/socket")) {
    EXPECT_TRUE(errors.empty());
  } else {
    EXPECT_EQ(errors.size(), 1u);
  }
}

}  // namespace
}  // namespace tessaran
