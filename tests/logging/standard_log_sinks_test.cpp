#include "logging/standard_log_sinks.h"

#include <gtest/gtest.h>

#include "logging/log_system.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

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
  EXPECT_NE(ids[0].find("OSLogSink"), std::string::npos) << ids[0];

  LogSystem::bootstrapStdoutJSONLines();
  LogSystem::flush();
  ids = sinkIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0].find("StdoutSink"), std::string::npos) << ids[0];
  testing::stopLogRuntime();
  LogSystem::setSinkFactories({});
}

}  // namespace
}  // namespace tessaran
