// The first run of tessaran as an owner meets it, on a private desktop
// (desktop_session.h): the onboarding window read through the accessibility
// bus, Return pressed on the keyboard, the QR code read from the window's
// pixels and paired over HTTPS as a phone would, then the hand-over to the
// main window, which a restart opens directly.
#include <gtest/gtest.h>

#include <QThread>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop_session.h"
#include "qml_warnings.h"
#include "host_app/ui/menu_bar_rules.h"
#include "platform/defaults/user_defaults.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::kMainWindow;
using testing::AccessibleNode;
using testing::HostProcess;
using testing::named;
using testing::namedStartingWith;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

constexpr const char* kOnboardingWindow = "Welcome to Tessaran Host";

bool isDigits(const std::string& text) {
  return text.size() == 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<std::string> storedProgress(const std::filesystem::path& home) {
  FileUserDefaults defaults(home / ".config" / "Tessaran" / "defaults.json");
  auto value = defaults.object(kOnboardingProgressKey);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(*value);
}

class OnboardingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    session = testing::DesktopSession::start(temp.path(), skipReason);
    if (!session) return;
    std::string failure;
    ASSERT_TRUE(testing::bootSimulators(folders.home, {"Alpha", "Bravo"}, failure)) << failure;
  }
  void TearDown() override {
    if (session) HostProcess::simctl(folders.home, {"shutdown", "all"});
  }

  HostProcess startApp() {
    return HostProcess::start(folders, {"--name", "First Run", "--no-bonjour"}, session->launch());
  }

  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  std::string skipReason;
  std::unique_ptr<testing::DesktopSession> session;
};

TEST_F(OnboardingEndToEnd, AFirstRunPairsAPhoneAndHandsOverToTheMainWindow) {
  if (!session) GTEST_SKIP() << skipReason;
  auto keyboard = testing::X11Input::connect(session->display());
  if (!keyboard) GTEST_SKIP() << "the X server has no XTest: keys cannot be pressed here";

  HostProcess app = startApp();
  auto tray = session->trayMenu();
  ASSERT_TRUE(tray) << "the tray icon never registered\n" << app.standardError();
  auto trayCode = tray->waitFor(isDigits);
  ASSERT_TRUE(trayCode) << tray->dump();
  auto ui = session->accessibleApp();
  ASSERT_TRUE(ui) << "the app's windows never reached the accessibility bus\n" << app.standardError();

  // Welcome, with the live lines of this host.
  ASSERT_TRUE(ui->waitFor(named("Step 1 of 3"), kOnboardingWindow)) << ui->dump();
  EXPECT_TRUE(ui->waitFor(named("2 simulators ready"), kOnboardingWindow)) << ui->dump(kOnboardingWindow);
  EXPECT_TRUE(ui->waitFor(named("Xcode 16.2"), kOnboardingWindow)) << ui->dump(kOnboardingWindow);
  // Each step's explanation is read out with its title.
  EXPECT_TRUE(ui->waitFor(testing::namedStartingWith("Stream this computer's iOS Simulators"), kOnboardingWindow))
      << ui->dump(kOnboardingWindow);

  // Return twice: past the welcome and the capture grant, which X11 needs none of.
  ASSERT_TRUE(keyboard->pressReturn());
  ASSERT_TRUE(ui->waitFor(named("Screen Recording granted"), kOnboardingWindow)) << ui->dump(kOnboardingWindow);
  EXPECT_TRUE(ui->waitFor(named("Step 2 of 3"), kOnboardingWindow)) << ui->dump(kOnboardingWindow);
  EXPECT_TRUE(ui->waitFor(testing::namedStartingWith("Tessaran Host captures the simulators' windows"), kOnboardingWindow))
      << ui->dump(kOnboardingWindow);
  // The step's instructions are read too, not only drawn.
  EXPECT_TRUE(ui->waitFor(named("Run Tessaran Host on the desktop that shows the simulators (the same DISPLAY)."),
                          kOnboardingWindow))
      << ui->dump(kOnboardingWindow);
  ASSERT_TRUE(keyboard->pressReturn());
  ASSERT_TRUE(ui->waitFor(named("Step 3 of 3"), kOnboardingWindow)) << ui->dump(kOnboardingWindow);
  EXPECT_TRUE(ui->waitFor(testing::namedStartingWith("Open Tessaran on your device"), kOnboardingWindow))
      << ui->dump(kOnboardingWindow);

  // The step shows the code the tray showed: showing it did not rotate a valid code.
  auto code = ui->waitFor(
      [](const AccessibleNode& node) {
        return node.name.starts_with("Pairing code: ") && isDigits(node.name.substr(14));
      },
      kOnboardingWindow);
  ASSERT_TRUE(code) << ui->dump(kOnboardingWindow);
  EXPECT_EQ(code->name, "Pairing code: " + trayCode->label);

  // The phone scans the QR code and pairs with what it carries.
  auto link = testing::readPairingQRCode(session->display(), kOnboardingWindow);
  ASSERT_TRUE(link) << "no pairing QR code in the onboarding window";
  auto payload = testing::pairingPayload(*link);
  ASSERT_TRUE(payload) << *link;
  EXPECT_EQ(payload->pairingCode, trayCode->label);
  EXPECT_EQ(payload->certificateFingerprint, app.fingerprint());
  std::string failure;
  ASSERT_TRUE(testing::pairDevice(app.port(), payload->certificateFingerprint.value_or(""), payload->pairingCode,
                                  "Ana's phone", failure))
      << failure;
  ASSERT_TRUE(ui->waitFor(named("Connected to Ana's phone"), kOnboardingWindow)) << ui->dump(kOnboardingWindow);

  // Continue: the progress is stored, the main window opens, the onboarding window goes.
  ASSERT_TRUE(keyboard->pressReturn());
  const auto deadline = Clock::now() + testing::kDesktopLimit;
  while (storedProgress(folders.home) != "complete" && Clock::now() < deadline) QThread::msleep(50);
  EXPECT_EQ(storedProgress(folders.home), "complete");
  auto windows = [&] { return ui->windows(); };
  auto shows = [&](const std::string& title) {
    auto names = windows();
    return std::find(names.begin(), names.end(), title) != names.end();
  };
  auto waitUntil = [&](const std::function<bool()>& condition) {
    const auto limit = Clock::now() + testing::kDesktopLimit;
    while (!condition() && Clock::now() < limit) QThread::msleep(50);
    return condition();
  };
  EXPECT_TRUE(waitUntil([&] { return shows(kMainWindow); })) << ui->dump();
  EXPECT_TRUE(waitUntil([&] { return !shows(kOnboardingWindow); })) << ui->dump();
  ASSERT_EQ(app.stop(), 0) << app.standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app.standardError()));

  // A restart opens the main window directly.
  HostProcess again = startApp();
  auto restarted = session->accessibleApp();
  if (!restarted) {
    const std::string bus = session->describeAccessibilityBus();
    again.stop();
    FAIL() << "the restarted app's windows never reached the accessibility bus; on the bus:\n"
           << bus << "the app wrote:\n" << again.standardOutput() << again.standardError();
  }
  ui = restarted;
  EXPECT_TRUE(waitUntil([&] { return shows(kMainWindow); })) << ui->dump();
  EXPECT_FALSE(shows(kOnboardingWindow)) << ui->dump();
  EXPECT_EQ(again.stop(), 0) << again.standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(again.standardError()));
}

}  // namespace
}  // namespace tessaran
