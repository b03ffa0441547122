/*
 * Checks three things: the raw texts and order of the onboarding steps, the gate that decides
 * whether onboarding resumes or lets the user through, and the way live dependencies are put
 * together. The dependency tests build on process-wide state: host clients and an installer
 * function are registered first, and values made by `live` afterwards pick them up. Each test that
 * registers something also clears it before it returns, because what it registers refers to its
 * local variables. The contexts are never run; they only supply an executor.
 */
#include "system_clients/system_clients.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "client/client_dependencies.h"
#include "client/onboarding.h"

namespace tessaran {
namespace {

using Progress = OnboardingProgress;
using Network = LocalNetworkPermissionStatus::Kind;

TEST(OnboardingProgress, RawTextsAndOrder) {
  EXPECT_EQ(fromRaw<Progress>("screenRecordingRequested"), Progress::screenRecordingRequested);
  EXPECT_FALSE(fromRaw<Progress>("Complete").has_value());
  EXPECT_FALSE(fromRaw<Progress>("").has_value());
  const auto& entries = RawEnumTable<Progress>::entries;
  // Writing `index + 1 < size` instead of `index < size - 1` keeps the unsigned arithmetic from
  // wrapping if the table were empty. The strict comparison also rejects two entries with the same
  // value.
  for (std::size_t index = 0; index + 1 < entries.size(); ++index) {
    EXPECT_LT(entries[index].value, entries[index + 1].value) << entries[index].raw;
  }
  EXPECT_EQ(entries.front().value, Progress::notStarted);
  EXPECT_EQ(entries.back().value, Progress::complete);
  EXPECT_EQ(OnboardingProgressKeys::hostStorageKey, "tessaran.onboarding.host.progress");
}

TEST(OnboardingGate, Decisions) {
  struct Case {
    Progress progress;
    HostPermissionStatus screenRecording;
    Network localNetwork;
    bool pairedHost;
    OnboardingDecision mac;
    OnboardingDecision phone;
  };
  const auto resume = OnboardingDecision::resume;
  const auto pass = OnboardingDecision::passthrough();
  // The gate looks at different facts per platform once progress is complete. In the last row
  // screen recording is allowed, so the Mac passes, but a blocked network without a paired host
  // sends the phone back to `hostInstalled`. The row above it is blocked too, yet its paired host
  // lets the phone pass. Before completion, the stored step is resumed whatever the permissions
  // say.
  const Case cases[] = {
      {Progress::notStarted, HostPermissionStatus::allowed, Network::allowed, true, resume(Progress::notStarted),
       resume(Progress::notStarted)},
      {Progress::paired, HostPermissionStatus::notAllowed, Network::blocked, false, resume(Progress::paired),
       resume(Progress::paired)},
      {Progress::complete, HostPermissionStatus::allowed, Network::allowed, false, pass, pass},
      {Progress::complete, HostPermissionStatus::unavailable, Network::unknown, false, resume(Progress::welcomed), pass},
      {Progress::complete, HostPermissionStatus::notAllowed, Network::blocked, true, resume(Progress::welcomed), pass},
      {Progress::complete, HostPermissionStatus::allowed, Network::blocked, false, pass,
       resume(Progress::hostInstalled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.progress)) + "/" + std::string(rawValue(c.screenRecording)));
    // The camera is denied in every row, so the rows that pass also show that a denied camera
    // alone does not reopen onboarding.
    OnboardingSnapshot snapshot{.camera = CameraPermissionStatus::denied,
                                .localNetwork = {c.localNetwork, ""},
                                .screenRecording = c.screenRecording,
                                .hasPairedHost = c.pairedHost};
    // Called without a platform, the gate must agree with the explicit macOS call; the iOS
    // shorthand is likewise held against its explicit form.
    EXPECT_EQ(OnboardingGate::decide(c.progress, snapshot), c.mac);
    EXPECT_EQ(OnboardingGate::decide(c.progress, snapshot, OnboardingPlatform::macOS), c.mac);
    EXPECT_EQ(OnboardingGate::decideForIOS(c.progress, snapshot), c.phone);
    EXPECT_EQ(OnboardingGate::decide(c.progress, snapshot, OnboardingPlatform::iOS), c.phone);
  }
  EXPECT_NE(LocalNetworkPermissionStatus::failed("a"), LocalNetworkPermissionStatus::failed("b"));
  // The text counts when two failures are compared, but not when both kinds are `allowed`.
  EXPECT_EQ((LocalNetworkPermissionStatus{Network::allowed, "x"}), (LocalNetworkPermissionStatus{Network::allowed, "y"}));
}

TEST(ClientDependencies, SystemClientsLiveAndInstalledValues) {
  asio::io_context io;
  // The client's own live values: nothing this package can provide.
  auto live = ClientDependencies::live(io.get_executor());
  // Without an installed service, a reset has to throw instead of quietly doing nothing, so
  // reaching the next statement is itself a failure.
  try {
    live.appReset().reset();
    ADD_FAILURE() << "no error";
  } catch (const CoreError& error) {
    EXPECT_EQ(error, CoreError::unimplemented("AppResetService.liveValue (host)"));
  }
  EXPECT_NE(live.buildEnvironment().current(), BuildEnvironment::debug);
  EXPECT_EQ(ClientDependencies::test().buildEnvironment().current(), BuildEnvironment::appStore);
  EXPECT_EQ(ClientDependencies::preview().buildEnvironment().current(), BuildEnvironment::debug);
  EXPECT_EQ(ClientDependencies::preview().loginItem().setEnabled(false), LoginItemStatus::disabled);
  EXPECT_TRUE(ClientDependencies::preview().hostPermissions().openSystemSettings(HostSystemSettingsPane::network));

  // The application's installation reaches every later live value; a scoped override only its copy.
  int resets = 0;
  ClientDependencies::installProcessWide(
      [&resets](ClientDependencies& dependencies) { dependencies.setAppReset({[&resets] { ++resets; }}); });
  auto installed = ClientDependencies::live(io.get_executor());
  // The override is made on a copy. The scoped reset goes to the preview service and the installed
  // one to the counter, so the count ends at 1; shared state between the copies would leave it at
  // 0.
  auto scoped = installed;
  scoped.setAppReset(AppResetService::preview());
  scoped.appReset().reset();
  installed.appReset().reset();
  EXPECT_EQ(resets, 1);
  // An empty installer removes the hook, which would otherwise keep a reference to `resets` after
  // this test has returned.
  ClientDependencies::installProcessWide({});
}

TEST(ClientDependencies, HostSystemClientsReachLiveValues) {
  asio::io_context io;
  int resets = 0;
  installHostSystemClients(HostSystemClients{
      .hostPermissions = HostPermissionsClient::preview(),
      .loginItem = {.status = [] { return LoginItemStatus::requiresApproval; },
                    .setEnabled = [](bool) { return LoginItemStatus::requiresApproval; }},
      .appReset = {[&resets] { ++resets; }},
  });
  auto live = ClientDependencies::live(io.get_executor());
  EXPECT_EQ(live.hostPermissions().screenRecordingStatus(), HostPermissionStatus::allowed);
  EXPECT_EQ(live.loginItem().status(), LoginItemStatus::requiresApproval);
  live.appReset().reset();
  EXPECT_EQ(resets, 1);

  // The application's own installation comes last and wins.
  ClientDependencies::installProcessWide(
      [](ClientDependencies& dependencies) { dependencies.setAppReset(AppResetService::preview()); });
  // The count stays at 1 because the installer runs after the host clients are applied and
  // replaces their counting reset with the preview one. In the opposite order it would reach 2.
  ClientDependencies::live(io.get_executor()).appReset().reset();
  EXPECT_EQ(resets, 1);
  ClientDependencies::installProcessWide({});

  // Removed: the client's own live values again.
  installHostSystemClients(std::nullopt);
  // Clearing the host clients has to show in values made afterwards: status queries then report
  // `unavailable` and `unsupported` and do not throw as the missing reset service does.
  EXPECT_FALSE(installedHostSystemClients().has_value());
  auto plain = ClientDependencies::live(io.get_executor());
  EXPECT_EQ(plain.hostPermissions().screenRecordingStatus(), HostPermissionStatus::unavailable);
  EXPECT_EQ(plain.loginItem().status(), LoginItemStatus::unsupported);
}

}  // namespace
}  // namespace tessaran
