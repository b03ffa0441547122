#include "host_services/detail/listener_resolution.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "net/host_http_server_error.h"
#include "support/run_sync.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using testing::runSync;
using testing::testContext;

// A sleeper whose time is up at once: the wait gives up as soon as nothing is there.
SleepFunction immediateSleep() {
  return [](std::chrono::nanoseconds) -> asio::awaitable<void> { co_return; };
}

// A sleeper that never finishes on its own (only when cancelled).
SleepFunction longSleep() { return steadySleep(); }

void expectUnavailable(detail::ListenerResolution& resolution, SleepFunction sleep) {
  try {
    runSync(resolution.wait(1h, std::move(sleep)));
    ADD_FAILURE() << "the wait did not fail";
  } catch (const HostHTTPServerError& error) {
    EXPECT_EQ(error.errorCase(), HostHTTPServerError::Case::listenerUnavailable);
    EXPECT_STREQ(error.what(), "Server listener unavailable.");
  }
}

TEST(ListenerResolution, FirstReportWins) {
  detail::ListenerResolution ready(testContext().get_executor());
  EXPECT_TRUE(ready.resolveReady(4280));
  EXPECT_FALSE(ready.resolveFailed());
  EXPECT_FALSE(ready.resolveReady(1234));
  EXPECT_EQ(runSync(ready.wait(1h, longSleep())), 4280);

  detail::ListenerResolution failed(testContext().get_executor());
  EXPECT_TRUE(failed.resolveFailed());
  EXPECT_FALSE(failed.resolveReady(4280));
  expectUnavailable(failed, longSleep());
}

TEST(ListenerResolution, ReadyWithoutAPortIsUnavailable) {
  detail::ListenerResolution resolution(testContext().get_executor());
  resolution.resolveReady(0);
  expectUnavailable(resolution, longSleep());
}

TEST(ListenerResolution, WaitIsBoundedAndALateReportIsRefused) {
  detail::ListenerResolution resolution(testContext().get_executor());
  expectUnavailable(resolution, immediateSleep());
  // The listener that becomes ready afterwards learns that nobody takes its port.
  EXPECT_FALSE(resolution.resolveReady(4280));
}

TEST(ListenerResolution, AReportThatCameInTimeIsTakenEvenWhenTheTimeIsUp) {
  detail::ListenerResolution resolution(testContext().get_executor());
  resolution.resolveReady(4280);
  EXPECT_EQ(runSync(resolution.wait(0ns, immediateSleep())), 4280);
}

}  // namespace
}  // namespace tessaran
