// The main window of tessaran as an owner uses it, on a private desktop
// (desktop_session.h): a phone pairs from the Connect pane's QR code (read
// from the window's pixels), its name shows in the Devices pane exactly as
// it was sent, and switching a simulator's stream off in its tile closes the
// simulator to that phone at once; a screen reader reads the panes' texts and
// reaches the tray's popup.
#include <gtest/gtest.h>

#include <QImage>
#include <QThread>
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_session.h"
#include "qml_warnings.h"
#include "host_app/ui/menu_bar_rules.h"
#include "pinned_https_client.h"
#include "platform/defaults/user_defaults.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::kMainWindow;
using testing::AccessibleNode;
using testing::HostProcess;
using testing::named;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

// A private desktop with tessaran on it as host `name`, onboarding done, so
// the app opens straight to its main window; its windows on the
// accessibility bus. Nothing, with the reason, where there is no desktop.
struct MainWindowDesktop {
  TempFolder temp;
  HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  std::unique_ptr<testing::DesktopSession> session;
  std::optional<HostProcess> app;
  std::optional<testing::AccessibleApp> ui;

  // False, with `skipReason`, when the desktop did not start.
  bool start(const char* name, std::string& skipReason) {
    session = testing::DesktopSession::start(temp.path(), skipReason);
    if (!session) return false;
    FileUserDefaults(folders.home / ".config" / "Tessaran" / "defaults.json")
        .set(DefaultsValue(std::string("complete")), kOnboardingProgressKey);
    app.emplace(HostProcess::start(folders, {"--name", name, "--no-bonjour"}, session->launch()));
    ui = session->accessibleApp();
    return true;
  }
};

// The main window as it first shows at launch: the toolbar's title, search
// field, status pill and Settings button side by side inside the window,
// none over another, before any other pane was chosen.
TEST(WorkspaceEndToEnd, TheToolbarIsLaidOutAtFirstShow) {
  MainWindowDesktop desktop;
  std::string skipReason;
  if (!desktop.start("First Show", skipReason)) GTEST_SKIP() << skipReason;
  auto& session = desktop.session;
  HostProcess& app = *desktop.app;
  auto& ui = desktop.ui;
  ASSERT_TRUE(ui) << "the app's windows never reached the accessibility bus\n" << app.standardError();

  auto frame = ui->waitFor([](const AccessibleNode& node) { return node.role == "frame"; }, kMainWindow);
  ASSERT_TRUE(frame) << ui->dump(kMainWindow);
  auto box = [&](const std::function<bool(const AccessibleNode&)>& matches) -> std::array<int, 4> {
    auto node = ui->waitFor(matches, kMainWindow);
    if (!node) return {};
    return ui->extents(*node).value_or(std::array<int, 4>{});
  };
  const auto window = box([](const AccessibleNode& node) { return node.role == "frame"; });
  const auto search = box([](const AccessibleNode& node) { return node.role == "text" && node.description == "Search simulators"; });
  const auto pill = box(named("Server status"));
  const auto gear = box(testing::button("Settings"));
  const std::string where = ui->dump(kMainWindow);
  auto right = [](const std::array<int, 4>& b) { return b[0] + b[2]; };
  // The pane's heading, not the sidebar's row of the same name: the one right of the sidebar.
  auto heading = ui->waitFor([](const AccessibleNode& node) { return node.name == "Simulators" && node.role == "heading"; },
                             kMainWindow);
  ASSERT_TRUE(heading) << where;
  const auto headingBox = ui->extents(*heading).value_or(std::array<int, 4>{});
  EXPECT_GT(headingBox[2], 40) << where;
  EXPECT_GE(search[2], 200) << where;
  EXPECT_LE(right(headingBox), search[0]) << where;
  EXPECT_LE(right(search), pill[0]) << where;
  EXPECT_LE(right(pill), gear[0]) << where;
  EXPECT_LE(right(gear), right(window)) << where;
  EXPECT_GT(pill[2], 0) << where;
  if (auto image = testing::grabWindow(session->display(), kMainWindow)) {
    image->save(QStringLiteral(TESSARAN_SCREENSHOT_DIR "/main-window-first-show.png"));
  }
  EXPECT_EQ(app.stop(), 0) << app.standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app.standardError()));
}

// What a screen reader finds of the app: the texts of the Connect pane
// (its headings and the readiness rows' details, which were drawn only),
// "Host Readiness" as a heading, the chosen pane's row in the sidebar as the
// selected one (it was told by its tint alone), and
// the tray's popup while it shows (a popup window, which Qt left out of the
// application's windows) with its texts and actions, gone again once closed.
TEST(WorkspaceEndToEnd, ScreenReadersReadThePanesTextsAndReachTheTrayPopup) {
  MainWindowDesktop desktop;
  std::string skipReason;
  if (!desktop.start("Read Out", skipReason)) GTEST_SKIP() << skipReason;
  HostProcess& app = *desktop.app;
  auto& ui = desktop.ui;
  ASSERT_TRUE(ui) << "the app's windows never reached the accessibility bus\n" << app.standardError();

  ASSERT_TRUE(ui->press(named("Connect"), testing::kMainWindow)) << ui->dump();
  auto label = [](std::string name) {
    return [name = std::move(name)](const AccessibleNode& node) { return node.name == name && node.role == "label"; };
  };
  for (const std::string& text : {std::string("Everything a new device needs before the first stream."),
                                 "HTTPS server is listening on port " + std::to_string(app.port()) + "."}) {
    EXPECT_TRUE(ui->waitFor(label(text), testing::kMainWindow)) << text << "\n" << ui->dump(testing::kMainWindow);
  }
  EXPECT_TRUE(ui->waitFor([](const AccessibleNode& node) { return node.name == "Host Readiness" && node.role == "heading"; },
                          testing::kMainWindow))
      << ui->dump(testing::kMainWindow);
  for (const auto& [row, chosen] : {std::pair{"Connect", true}, std::pair{"Simulators", false}, std::pair{"Devices", false}}) {
    auto node = ui->waitFor([row = std::string(row)](const AccessibleNode& node) {
      return node.name == row && node.role == "list item";
    }, testing::kMainWindow);
    ASSERT_TRUE(node) << row << "\n" << ui->dump(testing::kMainWindow);
    EXPECT_EQ(ui->selected(*node), chosen) << row;
  }

  // The popup: out of reach while hidden, reachable with all it shows while open.
  const auto quit = testing::button("Quit Tessaran Host");
  EXPECT_TRUE(ui->waitForNone(quit)) << ui->dump();
  ASSERT_TRUE(desktop.session->clickTrayIcon(40, 40));
  EXPECT_TRUE(ui->waitFor(quit)) << ui->dump();
  for (const char* text : {"Tessaran Host", "Pairing"}) EXPECT_TRUE(ui->waitFor(label(text))) << text << "\n" << ui->dump();
  for (const char* action : {"Open Setup", "Copy Connect URL", "Copy Diagnostics"}) {
    EXPECT_TRUE(ui->waitFor(testing::button(action))) << action << "\n" << ui->dump();
  }
  ASSERT_TRUE(desktop.session->clickTrayIcon(40, 40));
  EXPECT_TRUE(ui->waitForNone(quit)) << ui->dump();
  EXPECT_EQ(app.stop(), 0) << app.standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app.standardError()));
}

TEST(WorkspaceEndToEnd, APhonePairsFromTheConnectPaneAndLosesAStreamSwitchedOff) {
  TempFolder temp;
  std::string skipReason;
  auto session = testing::DesktopSession::start(temp.path(), skipReason);
  if (!session) GTEST_SKIP() << skipReason;
  const HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  std::string failure;
  auto udids = testing::bootSimulators(folders.home, {"Alpha", "Bravo"}, failure);
  ASSERT_TRUE(udids) << failure;
  struct ShutDown {
    const HostProcess::Folders& folders;
    ~ShutDown() { HostProcess::simctl(folders.home, {"shutdown", "all"}); }
  } shutDown{folders};
  // Onboarding is done: the app opens the main window.
  FileUserDefaults(folders.home / ".config" / "Tessaran" / "defaults.json")
      .set(DefaultsValue(std::string("complete")), kOnboardingProgressKey);

  HostProcess app = HostProcess::start(folders, {"--name", "Work Space", "--no-bonjour"}, session->launch());
  auto ui = session->accessibleApp();
  ASSERT_TRUE(ui) << "the app's windows never reached the accessibility bus\n" << app.standardError();

  // The Connect pane's QR code, scanned as a phone does, pairs a device named with markup.
  ASSERT_TRUE(ui->press(named("Connect"), kMainWindow)) << ui->dump();
  // The code sits below the readiness panel, past the window's lower edge:
  // with the pointer over the pane, scroll as an owner does, a notch at a
  // time towards where the code is now, until it is wholly in view (the pane
  // may still be laying out, and too far hides it under the header).
  auto input = testing::X11Input::connect(session->display());
  ASSERT_TRUE(input) << "no XTest on the private display";
  auto code = ui->waitFor(named("Pairing QR code"), kMainWindow);
  ASSERT_TRUE(code) << ui->dump(kMainWindow);
  auto frame = ui->waitFor([](const AccessibleNode& node) { return node.role == "frame"; }, kMainWindow);
  ASSERT_TRUE(frame) << ui->dump(kMainWindow);
  const auto window = ui->extents(*frame);
  ASSERT_TRUE(window) << ui->dump(kMainWindow);
  const int paneX = (*window)[0] + (*window)[2] * 2 / 3, paneY = (*window)[1] + (*window)[3] / 2;  // right of the sidebar
  const int paneTop = (*window)[1] + 48, paneBottom = (*window)[1] + (*window)[3];                  // below the header
  auto towardsTheCode = [&] {
    auto now = ui->extents(*code);
    if (!now) return;
    if ((*now)[1] < paneTop) {
      input->scroll(paneX, paneY, -1);
    } else if ((*now)[1] + (*now)[3] > paneBottom) {
      input->scroll(paneX, paneY, 1);
    }
  };
  auto link = testing::readPairingQRCode(session->display(), kMainWindow, towardsTheCode);
  ASSERT_TRUE(link) << "no pairing QR code in the Connect pane\n" << ui->dump(kMainWindow);
  auto payload = testing::pairingPayload(*link);
  ASSERT_TRUE(payload) << *link;
  auto token = testing::pairDevice(app.port(), payload->certificateFingerprint.value_or(""), payload->pairingCode,
                                   "<b>Ana</b>", failure);
  ASSERT_TRUE(token) << failure;

  // The Devices pane shows the name as it was sent, markup and all.
  ASSERT_TRUE(ui->press(named("Devices"), kMainWindow)) << ui->dump(kMainWindow);
  EXPECT_TRUE(ui->waitFor(named("<b>Ana</b>"), kMainWindow)) << ui->dump(kMainWindow);

  // Two tiles with thumbnails.
  ASSERT_TRUE(ui->press(named("Simulators"), kMainWindow)) << ui->dump(kMainWindow);
  ASSERT_TRUE(ui->waitFor(testing::button("Alpha"), kMainWindow)) << ui->dump(kMainWindow);
  EXPECT_TRUE(ui->waitFor(testing::button("Bravo"), kMainWindow)) << ui->dump(kMainWindow);
  const auto deadline = Clock::now() + testing::kDesktopLimit;
  auto previews = [&] {
    auto all = ui->nodes(kMainWindow);
    return std::count_if(all.begin(), all.end(), [](const AccessibleNode& node) {
      return node.role == "graphic" && node.name == "Screen preview";
    });
  };
  while (previews() < 2 && Clock::now() < deadline) QThread::msleep(100);
  EXPECT_EQ(previews(), 2) << ui->dump(kMainWindow);

  // Before: the phone may fetch the thumbnail.
  auto thumbnail = [&] {
    testing::PinnedHTTPSClient client("127.0.0.1", app.port(), app.fingerprint(), std::chrono::seconds(30));
    return client.exchange("GET", "/v1/simulators/" + (*udids)["Alpha"] + "/thumbnail", *token).statusLine;
  };
  EXPECT_EQ(thumbnail(), "HTTP/1.1 200 OK");

  // The tile's press opens its actions; "Disable stream" switches the stream off.
  // A tile built afresh (new thumbnails) takes its menu with it: then again.
  auto pressNow = [&](const std::function<bool(const AccessibleNode&)>& matches) {
    for (const auto& node : ui->nodes(kMainWindow)) {
      if (matches(node)) return ui->press(node);
    }
    return false;
  };
  auto switchedOff = [&] {
    auto all = ui->nodes(kMainWindow);
    return std::any_of(all.begin(), all.end(), named("Stream off"));
  };
  for (const auto limit = Clock::now() + testing::kDesktopLimit; !switchedOff() && Clock::now() < limit;
       QThread::msleep(100)) {
    if (!pressNow(testing::button("Alpha"))) continue;
    for (const auto shown = Clock::now() + std::chrono::seconds(5); Clock::now() < shown; QThread::msleep(50)) {
      if (pressNow(named("Disable stream"))) break;
    }
  }
  EXPECT_TRUE(ui->waitFor(named("Stream off"), kMainWindow)) << ui->dump(kMainWindow);
  EXPECT_TRUE(ui->waitFor(
      [](const AccessibleNode& node) {
        return node.name == "Alpha" && node.description.find("Stream blocked") != std::string::npos;
      },
      kMainWindow))
      << ui->dump(kMainWindow);
  EXPECT_EQ(thumbnail(), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(app.stop(), 0) << app.standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app.standardError()));
}

}  // namespace
}  // namespace tessaran
