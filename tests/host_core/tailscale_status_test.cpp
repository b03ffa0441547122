/*
 * Checks the path from status JSON to what the host uses: decoding into TailscaleStatus, the
 * MagicDNS name and addresses derived from it, and the log line for a backend that is not ready. A
 * decoding failure yields nullopt and a warning rather than an exception, so the tests read both
 * the result and the captured log. The throttle is tested apart from decoding, on a ManualClock
 * whose time is passed into its calls, so its limits can be probed to the nanosecond without
 * waiting.
 */
#include "host_core/tailscale_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_core/tailscale_status_throttle.h"
#include "support/log_capture.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TailscaleStatusDecoding, ReadsOnlyItsKeysAndFailsOnWrongTypes) {
  testing::LogCapture capture;
  // A real status carries many more keys; they are ignored.
  auto status = decodeTailscaleStatus(R"({
    "Version": "1.76.1", "TUN": true, "BackendState": "Running", "AuthURL": "",
    "Self": {"ID": "n1", "DNSName": "mac-mini.example-tailnet.ts.net.", "HostName": "mac-mini",
             "TailscaleIPs": ["100.101.102.103", "FD7A:115C:A1E0::1234", "100.101.102.103", "192.168.1.4"],
             "Online": true},
    "Peer": {"k": {"DNSName": "other.example-tailnet.ts.net."}},
    "MagicDNSSuffix": "example-tailnet.ts.net", "CurrentTailnet": {"Name": "x", "MagicDNSSuffix": "y.ts.net"},
    "Health": null})");
  ASSERT_TRUE(status);
  EXPECT_EQ(magicDNSName(*status), "mac-mini.example-tailnet.ts.net");
  EXPECT_THAT(normalizedTailscaleAddresses(*status->selfNode->tailscaleIPs),
              ElementsAre("100.101.102.103", "fd7a:115c:a1e0::1234"));
  EXPECT_EQ(status->health, std::nullopt);

  // No key is required: an empty object is a valid status equal to a default one, unlike the
  // inputs below.
  auto empty = decodeTailscaleStatus("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TailscaleStatus{});

  for (const char* bad : {"not json", R"({"Health": "one string"})", R"({"Self": {"TailscaleIPs": "100.64.0.1"}})",
                          R"({"BackendState": 3})", "[]"}) {
    EXPECT_EQ(decodeTailscaleStatus(bad), std::nullopt) << bad;
  }
  // Exactly one warning for each of the five bad inputs, which also shows that the two good
  // decodes above logged none.
  auto warnings = capture.messages("host-network", LogLevel::warning);
  ASSERT_EQ(warnings.size(), 5u);
  for (const auto& warning : warnings) EXPECT_TRUE(warning.starts_with("tailscale status decode failed: ")) << warning;
}

TEST(TailscaleStatusDecoding, MagicDNSNameFromNodeOrLabelAndSuffix) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::string> expected;
  } cases[] = {
      {"node name with trailing dot", R"({"Self":{"DNSName":"Mac-Mini.Example.ts.net."}})", "mac-mini.example.ts.net"},
      {"label and top-level suffix", R"({"Self":{"DNSName":"","HostName":"mac-mini"},"MagicDNSSuffix":"example-tailnet.ts.net"})",
       "mac-mini.example-tailnet.ts.net"},
      {"label and tailnet suffix", R"({"Self":{"HostName":" .mac-mini. "},"CurrentTailnet":{"MagicDNSSuffix":"t.ts.net."}})",
       "mac-mini.t.ts.net"},
      {"present empty top-level suffix wins", R"({"Self":{"HostName":"mac"},"MagicDNSSuffix":"","CurrentTailnet":{"MagicDNSSuffix":"t.ts.net"}})",
       std::nullopt},
      {"custom domain falls back to label", R"({"Self":{"DNSName":"mac.corp.example.","HostName":"mac"},"MagicDNSSuffix":"t.ts.net"})",
       "mac.t.ts.net"},
      {"suffix outside ts.net", R"({"Self":{"HostName":"mac"},"MagicDNSSuffix":"corp.example"})", std::nullopt},
      {"no host label", R"({"Self":{"HostName":"  "},"MagicDNSSuffix":"t.ts.net"})", std::nullopt},
      {"no node", R"({"MagicDNSSuffix":"t.ts.net"})", std::nullopt},
  };
  for (const auto& item : cases) {
    auto status = decodeTailscaleStatus(item.json);
    ASSERT_TRUE(status) << item.name;
    EXPECT_EQ(magicDNSName(*status), item.expected) << item.name;
  }
}

TEST(TailscaleStatusDecoding, BackendStatesAndTheirMessages) {
  struct Case {
    const char* state;
    const char* extra;
    // The whole list is compared, so extra output fails too: the AuthURL of the first row must
    // stay out of the log, and a blank first health entry gives no health line even when a later
    // one has text.
    std::vector<std::string> messages;
  } cases[] = {
      {"NeedsLogin", R"(,"AuthURL":"https://login.tailscale.com/a/secret123")",
       {"tailscale needs login; run `tailscale up`"}},
      {"Needs Login", "", {"tailscale needs login; run `tailscale up`"}},
      {"NeedsMachineAuth", "", {"tailscale node requires machine authorization in admin console"}},
      {"Stopped", "", {"tailscale daemon is not running"}},
      {"NoState", R"(,"Health":["", "later entry"])", {"tailscale daemon is not running"}},
      {"Starting", R"(,"Health":["not connected\nto control"])",
       {"tailscale backend is starting", "tailscale health: not connected?to control"}},
      {"Weird State", "", {"tailscale backend state is weirdstate"}},
      {"  ", "", {"tailscale backend state is unknown"}},
  };
  for (const auto& item : cases) {
    // A fresh capture per row keeps the messages of earlier states out of the comparison.
    testing::LogCapture capture;
    auto status = decodeTailscaleStatus(std::string(R"({"BackendState":")") + item.state + "\"" + item.extra + "}");
    ASSERT_TRUE(status) << item.state;
    logTailscaleBackendIssue(*status);
    EXPECT_EQ(capture.messages("host-network"), item.messages) << item.state;
  }
  EXPECT_EQ(normalizedBackendState(std::string(" Needs Login\n")), "needslogin");
  EXPECT_EQ(normalizedBackendState(std::nullopt), "");
}

TEST(TailscaleStatusThrottle, CachesBacksOffAndCapsTheFailureCount) {
  TailscaleStatusThrottle throttle;
  ManualClock clock;
  EXPECT_FALSE(throttle.isBackingOff(clock.now()));
  EXPECT_EQ(throttle.cachedSummary(clock.now()), std::nullopt);

  // The delay doubles from 5 s and is capped: the sixth failure would give 160 s but gets 120.
  const std::vector<int> expected{5, 10, 20, 40, 80, 120, 120, 120};
  for (std::size_t failure = 0; failure < expected.size(); ++failure) {
    throttle.recordFailure(clock.now(), false);
    // Stops one nanosecond short of the delay, then steps onto it: the back-off holds before that
    // instant and is over at it.
    clock.advance(std::chrono::seconds(expected[failure]) - std::chrono::nanoseconds(1));
    EXPECT_TRUE(throttle.isBackingOff(clock.now())) << failure;
    clock.advance(std::chrono::nanoseconds(1));
    EXPECT_FALSE(throttle.isBackingOff(clock.now())) << failure;
  }
  // Eight failures were recorded, but the count stops at six, where the cap is reached.
  EXPECT_EQ(throttle.failureCount(), 6);

  TailscaleStatusSummary summary{"mac.t.ts.net", {"100.64.0.1"}};
  throttle.recordSuccess(summary, clock.now());
  EXPECT_EQ(throttle.failureCount(), 0);
  // A summary is served at 29 s and gone at exactly 30 s.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(throttle.cachedSummary(clock.now()), summary);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(throttle.cachedSummary(clock.now()), std::nullopt);

  // With true as the second argument the failure backs off for 300 s and leaves the count at 0, so
  // it does not lengthen later doubling delays.
  throttle.recordFailure(clock.now(), true);
  clock.advance(std::chrono::seconds(299));
  EXPECT_TRUE(throttle.isBackingOff(clock.now()));
  EXPECT_EQ(throttle.failureCount(), 0);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(throttle.isBackingOff(clock.now()));
}

}  // namespace
}  // namespace tessaran
