/*
 * Checks the live and preview forms of PinnedSimulatorClient. The live one throws an unimplemented
 * CoreError from its changing operations, while the preview lets them succeed; in both, isPinned
 * answers false even after a pin. The coroutines are run to their end by runSync, and outcome
 * turns each result into a string to compare.
 */
#include <gtest/gtest.h>

#include "client/pinned_simulator_client.h"
#include "client/preview_fixtures.h"
#include "support/run_sync.h"
#include "system_clients/core_error.h"

namespace tessaran {
namespace {

using tessaran::testing::runSync;

// The operation's name, or "ok" when it succeeded.
std::string outcome(asio::awaitable<void> operation) {
  try {
    runSync(std::move(operation));
    return "ok";
  } catch (const CoreError& error) {
    // Only the unimplemented case is expected; what() then carries the operation's name.
    EXPECT_EQ(error.errorCase(), CoreError::Case::unimplemented);
    return error.what();
  }
}

TEST(PinnedSimulatorClient, TheLivePlaceholderRefusesAndRemembersNothing) {
  const auto client = PinnedSimulatorClient::live();
  const auto simulator = PreviewFixtures::simulators().front();
  EXPECT_EQ(outcome(client.pin("preview-host-a", "Desk", simulator)), "PinnedSimulatorClient.pin");
  // The query does not throw like the others: it simply answers false.
  EXPECT_FALSE(runSync(client.isPinned("preview-host-a", simulator.udid)));
  EXPECT_EQ(outcome(client.unpin("preview-host-a", simulator.udid)), "PinnedSimulatorClient.unpin");
  EXPECT_EQ(outcome(client.reorder({})), "PinnedSimulatorClient.reorder");
  // Equality takes in the operation's name, not just the error case.
  EXPECT_EQ(CoreError::unimplemented("PinnedSimulatorClient.pin"), CoreError::unimplemented("PinnedSimulatorClient.pin"));
  EXPECT_FALSE(CoreError::unimplemented("PinnedSimulatorClient.pin") == CoreError::unimplemented("PinnedSimulatorClient.unpin"));
}

TEST(PinnedSimulatorClient, ThePreviewAcceptsEverythingAndRemembersNothing) {
  const auto client = PinnedSimulatorClient::preview();
  const auto simulator = PreviewFixtures::simulators().front();
  EXPECT_EQ(outcome(client.pin("preview-host-a", "Desk", simulator)), "ok");
  EXPECT_FALSE(runSync(client.isPinned("preview-host-a", simulator.udid)));
  EXPECT_EQ(outcome(client.unpin("preview-host-a", simulator.udid)), "ok");
  EXPECT_EQ(outcome(client.reorder({})), "ok");
}

}  // namespace
}  // namespace tessaran
