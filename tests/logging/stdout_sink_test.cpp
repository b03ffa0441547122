/*
 * Drives StdoutSink through a fixture that replaces its writer and its error handler with lambdas
 * recording into vectors, so a test can read back the text, the stream flag and the reported
 * errors. Those lambdas hold a pointer to the fixture, so a sink must not outlive the test that
 * made it. The last tests use the default writer instead and look at the process's real
 * descriptors, which are pointed at a pipe for the length of a call.
 */
#include "logging/stdout_sink.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "base/json/json_reader.h"
#include "logging/sink_test_events.h"

namespace tessaran {
namespace {

using testing::sinkTestEvent;

struct WrittenLine {
  std::string text;
  // The stream the sink chose, true for standard error; it does not mean that the write failed.
  bool isError;
};

class StdoutSinkTest : public ::testing::Test {
 protected:
  StdoutSink makeSink(StdoutFormat format, std::shared_ptr<const LogFormatter> formatter = nullptr) {
    LogConfiguration configuration;
    // The first test compares a whole line as text, so the order of the members has to be the same
    // on every run.
    configuration.deterministicJSON = true;
    return StdoutSink(
        format, configuration, std::move(formatter), std::nullopt, std::nullopt,
        [this](const std::exception& error) { errors_.push_back(error.what()); },
        [this](std::string_view line, bool isError) {
          // Throwing before the push keeps lines_ untouched, so a failed write leaves a trace in
          // errors_ alone.
          if (failWrites_) throw std::runtime_error("stream closed");
          // The view owns nothing, so the text is copied; several tests destroy their sink at the
          // end of the statement that writes.
          lines_.push_back({std::string(line), isError});
        });
  }

  std::vector<WrittenLine> lines_;
  std::vector<std::string> errors_;
  // Read on each write, so a test may set it before or after making the sink.
  bool failWrites_ = false;
};

TEST_F(StdoutSinkTest, JsonAndJsonlWriteTheSameCompactLine) {
  LogEvent event = sinkTestEvent("path a/b");
  event.metadata["path"] = "a/b";
  makeSink(StdoutFormat::json).write(event);
  makeSink(StdoutFormat::jsonl).write(event);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text, lines_[1].text);
  EXPECT_EQ(lines_[0].text,
            R"({"category":"sinks","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","level":"info","message":"path a/b",)"
            R"("metadata":{"path":"a/b"},"schemaVersion":1,"subsystem":"io.tessaran.tests","tags":[],)"
            R"("timestamp":"2025-12-10T18:11:27Z","uptimeNanoseconds":42})"
            "\n");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(StdoutSinkTest, ErrorAndCriticalGoToStandardError) {
  auto sink = makeSink(StdoutFormat::jsonl);
  for (LogLevel level : kAllLogLevels) sink.write(sinkTestEvent("x", level));
  std::vector<bool> toError;
  for (const auto& line : lines_) toError.push_back(line.isError);
  // Flags in the order of kAllLogLevels: the five levels up to warning stay on standard output,
  // error and critical do not. A level added to the list changes the length and fails here.
  EXPECT_EQ(toError, (std::vector<bool>{false, false, false, false, false, true, true}));
}

TEST_F(StdoutSinkTest, TextUsesTheFormatterUnchanged) {
  struct Shouting final : LogFormatter {
    std::string format(const LogEvent& event, const LogConfiguration& configuration) const override {
      // Putting the text style in the output proves that the sink hands its configuration to the
      // formatter. The inner newline must survive, with one more added at the end.
      return "[" + std::string(rawValue(configuration.textStyle)) + "] " + event.message + "\nsecond line";
    }
  };
  makeSink(StdoutFormat::text, std::make_shared<Shouting>()).write(sinkTestEvent("hello"));
  ASSERT_EQ(lines_.size(), 1u);
  LogConfiguration configuration;
  EXPECT_EQ(lines_[0].text, "[" + std::string(rawValue(configuration.textStyle)) + "] hello\nsecond line\n");
}

// The fallback line must stay one valid JSON object whatever the error says.
TEST_F(StdoutSinkTest, AnUnencodableEventWritesAnEscapedFallbackLine) {
  LogEvent event = sinkTestEvent("nan", LogLevel::error);
  // NaN has no JSON form, so encoding fails. The key is shaped to close a string and add a
  // "forged" member if it reached the fallback line unescaped.
  event.metadata["ratio\"},\"forged\":\"yes"] = std::nan("");
  makeSink(StdoutFormat::jsonl).write(event);
  ASSERT_EQ(errors_.size(), 1u);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].isError);
  const std::string& line = lines_[0].text;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(line.rfind(R"({"schemaVersion":1,"level":"error","message":"StdoutSink JSON encode failed","error":")", 0), 0u);
  ASSERT_EQ(line.back(), '\n');
  const json::Json parsed = json::parse(line.substr(0, line.size() - 1));
  json::JsonReader reader(parsed);
  // Parsing undoes the escaping, so the member must equal the reported message character for
  // character.
  EXPECT_EQ(reader.get<std::string>("error"), errors_[0]);
  EXPECT_EQ(reader.find("forged"), nullptr);

  lines_.clear();
  makeSink(StdoutFormat::jsonl).write([] {
    LogEvent info = sinkTestEvent("inf");
    info.metadata["x"] = INFINITY;
    return info;
  }());
  // A fallback line still follows the level of its event: info goes to standard output, while the
  // error event above went to standard error.
  EXPECT_FALSE(lines_[0].isError);
}

TEST_F(StdoutSinkTest, AFailingWriterIsReportedOncePerEvent) {
  failWrites_ = true;
  auto sink = makeSink(StdoutFormat::jsonl);
  sink.write(sinkTestEvent("a"));
  sink.write(sinkTestEvent("b"));
  // Two writes give exactly two reports, so a failure is neither retried nor reported twice, and
  // the exception does not leave write().
  EXPECT_EQ(errors_, (std::vector<std::string>{"stream closed", "stream closed"}));
}

TEST_F(StdoutSinkTest, DefaultsAndReportedSettings) {
  LogFilter filter;
  filter.minimumLevel = LogLevel::warning;
  StdoutSink sink(StdoutFormat::text, LogConfiguration(), nullptr, filter, LogStringSet{"secret"});
  EXPECT_EQ(sink.filter(), filter);
  EXPECT_EQ(sink.redactionKeys(), (LogStringSet{"secret"}));
  EXPECT_EQ(sink.format(), StdoutFormat::text);
  sink.flush();
}

// Points a standard descriptor at a pipe for the length of one call.
std::string captured(int descriptor, const std::function<void()>& body) {
  int ends[2];
  if (::pipe(ends) != 0) return "<no pipe>";
  // Keeps the original stream open under another number, since dup2 closes whatever the descriptor
  // held before.
  const int saved = ::dup(descriptor);
  ::dup2(ends[1], descriptor);
  // Nothing reads the pipe until body returns, so its output has to fit in the pipe's buffer or
  // the write blocks for good. Text left in a stdio buffer at this point would miss the pipe.
  body();
  ::dup2(saved, descriptor);
  ::close(saved);
  ::close(ends[1]);
  std::string text;
  char chunk[256];
  // read returns 0 only once no write end is open, which is why the descriptor is restored and
  // ends[1] closed first.
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(ends[0]);
  return text;
}

TEST(StdoutSinkDefaultWriter, ErrorsGoToStandardErrorAndTheRestToStandardOutput) {
  EXPECT_EQ(captured(STDOUT_FILENO, [] { StdoutSink::defaultWriter("to out\n", false); }), "to out\n");
  EXPECT_EQ(captured(STDERR_FILENO, [] { StdoutSink::defaultWriter("to err\n", true); }), "to err\n");
  const std::string out = captured(STDOUT_FILENO, [] {
    LogConfiguration configuration;
    StdoutSink(StdoutFormat::jsonl, configuration).write(testing::sinkTestEvent("through the sink"));
  });
  EXPECT_NE(out.find("\"message\":\"through the sink\""), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace tessaran
