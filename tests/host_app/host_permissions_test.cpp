// The screen-recording permission the owner is shown is what window capture
// meets: the answer of the capture backends' own gate, on a private display.
#include "host_app/host_permissions.h"

#include <gtest/gtest.h>

#include "support/process_resources.h"
#include "support/xvfb_server.h"

namespace tessaran {
namespace {

using testing::XvfbServer;

// As ScreenCaptureDisplay::fromEnvironment() makes it, for DISPLAY=`name` ("": unset).
ScreenCaptureDisplay displayWithGate(const std::string& name, bool switchedOff) {
  return {name, std::make_shared<ScreenCaptureAccessGate>(switchedOff, [name]() -> std::optional<std::string> {
            if (name.empty()) return "no display";
            return ScreenCaptureAccessGate::probeDisplay(name);
          })};
}

TEST(HostPermissions, ScreenRecordingIsWhatTheCaptureGateAnswers) {
  auto server = XvfbServer::start();
  if (!server) GTEST_SKIP() << XvfbServer::kMissing;
  struct Case {
    const char* name;
    std::string display;
    bool switchedOff;
    HostPermissionStatus expected;
  };
  const Case cases[] = {
      {"a display that accepts the host", server->display(), false, HostPermissionStatus::allowed},
      // TESSARAN_SCREEN_CAPTURE_DENY=1: the display would answer, capture is refused all the same.
      {"switched off", server->display(), true, HostPermissionStatus::notAllowed},
      {"switched off without a display", "", true, HostPermissionStatus::notAllowed},
      {"no display", "", false, HostPermissionStatus::unavailable},
      {"a display that is not there", ":4093", false, HostPermissionStatus::notAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenCaptureDisplay display = displayWithGate(c.display, c.switchedOff);
    const HostPermissionsClient permissions = liveHostPermissionsClient(display);
    EXPECT_EQ(permissions.screenRecordingStatus(), c.expected);
    EXPECT_EQ(permissions.requestScreenRecording(), c.expected);
    EXPECT_EQ(permissions.verifyScreenRecording(), c.expected);
    // The same gate in front of window capture gives the same answer.
    EXPECT_EQ(display.gate->ensureAccess(), c.expected == HostPermissionStatus::allowed);
    EXPECT_FALSE(permissions.openSystemSettings(HostSystemSettingsPane::screenRecording));
  }
}

// The owner's screens verify every second: each verification reads over the
// one kept connection, opening nothing of its own.
TEST(HostPermissions, VerificationsShareTheKeptConnection) {
  auto server = XvfbServer::start();
  if (!server) GTEST_SKIP() << XvfbServer::kMissing;
  ScreenCaptureDisplay display = displayWithGate(server->display(), false);
  display.kept = std::make_shared<KeptDisplayConnection>(server->display());
  const HostPermissionsClient permissions = liveHostPermissionsClient(display);
  ASSERT_EQ(permissions.verifyScreenRecording(), HostPermissionStatus::allowed);
  EXPECT_TRUE(display.kept->connected());
  const auto connected = testing::ProcessResources::now();
  for (int round = 0; round < 20; ++round) ASSERT_EQ(permissions.verifyScreenRecording(), HostPermissionStatus::allowed);
  EXPECT_LE(testing::ProcessResources::now().descriptors, connected.descriptors);
}

}  // namespace
}  // namespace tessaran
