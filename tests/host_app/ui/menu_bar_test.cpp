#include <gtest/gtest.h>

#include "host_app/ui/menu_bar_rules.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;

std::vector<PairedClientSummary> clients(std::size_t count) { return std::vector<PairedClientSummary>(count); }

TEST(MenuBarRules, StatusLineAndColour) {
  struct Case {
    Values::ServerState state;
    std::size_t devices;
    std::string line;
    ColorRole color;
  };
  const Case cases[] = {
      {Values::Running{4280, Values::ServerTransport::https}, 3, "HTTPS :4280 \u00b7 3 devices", ColorRole::success},
      {Values::Running{80, Values::ServerTransport::http}, 1, "HTTP :80 \u00b7 1 device", ColorRole::success},
      {Values::Failed{"disk full"}, 2, "Error: disk full", ColorRole::danger},
      {Values::Failed{""}, 0, "Error: ", ColorRole::danger},
      {Values::Starting{}, 0, "Starting\u2026 \u00b7 0 devices", ColorRole::warning},
      {Values::Idle{}, 2, "Idle \u00b7 2 devices", ColorRole::warning},
  };
  for (const auto& c : cases) {
    Values::Snapshot snapshot;
    snapshot.serverState = c.state;
    snapshot.pairedClients = clients(c.devices);
    EXPECT_EQ(menuBarStatusLine(snapshot), c.line);
    EXPECT_EQ(menuBarStatusColor(snapshot.serverState), c.color) << c.line;
  }
}

TEST(MenuBarRules, StoredProgressChoosesTheWindow) {
  struct Case {
    std::optional<DefaultsValue> stored;
    InitialDestination destination;
    std::string_view setupWindow;
  };
  const Case cases[] = {
      {std::nullopt, InitialDestination::onboarding, "onboarding"},
      {std::string("complete"), InitialDestination::workspace, "main"},
      {std::string("Complete"), InitialDestination::onboarding, "onboarding"},
      {std::string("paired"), InitialDestination::onboarding, "onboarding"},
      {std::string("bogus"), InitialDestination::onboarding, "onboarding"},
      {true, InitialDestination::onboarding, "onboarding"},
  };
  for (const auto& c : cases) {
    InMemoryUserDefaults defaults;
    defaults.set(c.stored, kOnboardingProgressKey);
    EXPECT_EQ(storedInitialDestination(defaults), c.destination);
    EXPECT_EQ(setupWindowID(defaults), c.setupWindow);
  }
}

class RecordingActions final : public MenuBarActions {
 public:
  void setPairingEnabled(bool enabled) override { pairing.push_back(enabled); }
  void regeneratePairingCode() override { ++regenerations; }
  void diagnosticsReport(std::function<void(std::string)> done) override { done("report text"); }
  void openWindow(std::string_view id) override { opened.emplace_back(id); }
  void copyToClipboard(const std::string& text) override { clipboard = text; }
  void quit() override { ++quits; }

  std::vector<bool> pairing;
  int regenerations = 0;
  std::vector<std::string> opened;
  std::optional<std::string> clipboard;
  int quits = 0;
};

Values::Snapshot pairableSnapshot() {
  Values::Snapshot snapshot;
  snapshot.serverState = Values::Running{4280, Values::ServerTransport::https};
  snapshot.pairingCode = "123456";
  snapshot.hostDisplayName = "Lab";
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  return snapshot;
}

TEST(MenuBarViewModel, CopiesOnlyAnExistingLinkAndKeepsTheLastMessage) {
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  // Pairing off: no link, so nothing is copied and no message appears.
  auto snapshot = pairableSnapshot();
  snapshot.pairingEnabled = false;
  model.setSnapshot(snapshot);
  EXPECT_FALSE(model.hasConnectLink());
  EXPECT_FALSE(model.showsPairingCode());
  model.copyConnectURL();
  EXPECT_EQ(actions.clipboard, std::nullopt);
  EXPECT_TRUE(model.copyMessage().isEmpty());

  model.setSnapshot(pairableSnapshot());
  model.copyDiagnostics();
  EXPECT_EQ(actions.clipboard, "report text");
  EXPECT_EQ(model.copyMessage(), "Diagnostics copied.");
  model.copyConnectURL();
  EXPECT_EQ(actions.clipboard, "https://192.168.1.20:4280/pair?code=123456&name=Lab");
  EXPECT_EQ(model.copyMessage(), "Connect URL copied.");
  // A new snapshot does not clear the message.
  model.setSnapshot(pairableSnapshot());
  EXPECT_EQ(model.copyMessage(), "Connect URL copied.");
}

TEST(MenuBarViewModel, CommandsGoToTheRuntimeAndTheStoredProgressPicksTheWindow) {
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  model.setSnapshot(pairableSnapshot());
  model.setPairingEnabled(false);
  // The switch follows the runtime, not the click.
  EXPECT_TRUE(model.pairingEnabled());
  EXPECT_EQ(actions.pairing, std::vector<bool>{false});
  model.regeneratePairingCode();
  EXPECT_EQ(actions.regenerations, 1);
  model.openSetupWindow();
  defaults.set(std::string("complete"), kOnboardingProgressKey);
  model.openSetupWindow();
  EXPECT_EQ(actions.opened, (std::vector<std::string>{"onboarding", "main"}));
  model.quit();
  EXPECT_EQ(actions.quits, 1);
}

TEST(MenuBarViewModel, InitialSnapshotIsIdleWithPairingOn) {
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  EXPECT_EQ(model.statusLine(), QString::fromUtf8("Idle \u00b7 0 devices"));
  EXPECT_EQ(model.statusRole(), "warning");
  EXPECT_TRUE(model.pairingEnabled());
  EXPECT_FALSE(model.showsPairingCode());
}

}  // namespace
}  // namespace tessaran
