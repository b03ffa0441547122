/*
 * Checks which sink the ready-made bootstraps choose, and that events still come out when there is
 * no system log. The first test goes through LogSystem and depends on the machine it runs on; the
 * second builds the sinks directly and tells them whether a journal can be reached, so both
 * choices are covered anywhere.
 */
#include "logging/standard_log_sinks.h"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/log_system.h"
#include "logging/sink_test_events.h"
#include "logging/stdout_sink.h"
#include "logging/system_log_sink.h"
#include "platform/system_log/system_log.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

// The dropped counts serve only as a list of the sinks now installed.
std::vector<std::string> sinkIds() {
  std::vector<std::string> ids;
  for (const auto& [id, dropped] : LogSystem::sinkDroppedCounts()) ids.push_back(id);
  return ids;
}

TEST(StandardLogSinks, TheReadyMadeBootstrapsGetTheirSinks) {
  installStandardLogSinks();
  LogSystem::bootstrapDefault();
  auto ids = sinkIds();
  ASSERT_EQ(ids.size(), 1u);
  // Where no journal listens (a container, this machine perhaps), standard error does.
  const char* expected = system_log::isJournalReachable() ? "OSLogSink" : "StdoutSink";
  EXPECT_NE(ids[0].find(expected), std::string::npos) << ids[0];

  LogSystem::bootstrapStdoutJSONLines();
  LogSystem::flush();
  ids = sinkIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0].find("StdoutSink"), std::string::npos) << ids[0];
  // The factories were installed for the whole process, so they are removed again for the tests
  // that follow.
  testing::stopLogRuntime();
  LogSystem::setSinkFactories({});
}

// Mend: without a reachable system log every event went nowhere.
TEST(StandardLogSinks, WithoutASystemLogEveryEventGoesToStandardError) {
  auto journal = makeSystemLogSlotSink(LogPrivacy::public_, true);
  EXPECT_NE(dynamic_cast<OSLogSink*>(journal.get()), nullptr);

  std::mutex mutex;
  std::vector<std::string> lines;
  auto fallback = makeSystemLogSlotSink(LogPrivacy::public_, false, [&](std::string_view line, bool) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  // Asserted, not just expected, because the lines below dereference the pointer.
  ASSERT_NE(dynamic_cast<StdoutSink*>(fallback.get()), nullptr);
  fallback->write(testing::sinkTestEvent("capture started", LogLevel::info));
  fallback->write(testing::sinkTestEvent("no capture could start", LogLevel::error));
  // No flush is needed: the sink is called directly, and both lines must have been passed on when
  // write() returns.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("capture started"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("no capture could start"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace tessaran
