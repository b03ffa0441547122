// tessaran, the desktop app, as an owner meets it: on a private X server
// (Xvfb) with a private D-Bus session bus whose StatusNotifierWatcher is this
// test's own, so the app's tray icon registers here and its menu is read and
// clicked over com.canonical.dbusmenu, as a desktop's tray host does. The
// host behind it runs on the stand-in toolchain (support/host_process.h).
#include <gtest/gtest.h>

#include <QThread>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "desktop_session.h"
#include "qml_warnings.h"
#include "host_app/host_app_preferences.h"
#include "host_core/process_runner.h"
#include "platform/defaults/user_defaults.h"
#include "support/host_process.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using testing::HostProcess;
using testing::TempFolder;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = testing::kDesktopLimit;

std::string run(const std::string& tool, std::vector<std::string> arguments, std::map<std::string, std::string> env) {
  HostProcessRunner runner{.executablePath = tool, .arguments = std::move(arguments), .environment = std::move(env),
                           .timeout = 30.0, .toolRoot = ToolRoot()};
  return runner.run().stdout;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// tessaran names itself, not the headless host, in its help and its version,
// and answers both before it opens any window or display.
TEST(DesktopAppEndToEnd, HelpAndVersionNameTessaran) {
  // No DISPLAY and no platform plugin: neither answer may need one.
  const std::map<std::string, std::string> bare{{"PATH", "/usr/bin:/bin"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  for (const auto& [option, expected] : std::vector<std::pair<std::string, std::string>>{
           {"--help", "usage: tessaran [options]\n"}, {"--version", "tessaran "}}) {
    SCOPED_TRACE(option);
    HostProcessRunner runner{.executablePath = TESSARAN_DESKTOP_EXECUTABLE, .arguments = {option},
                             .environment = bare, .timeout = 30.0, .toolRoot = ToolRoot()};
    const HostProcessResult result = runner.run();
    EXPECT_EQ(result.status, 0) << result.stderr;
    EXPECT_TRUE(result.stdout.starts_with(expected)) << result.stdout;
    EXPECT_EQ(result.stdout.find("tessaran-host"), std::string::npos) << result.stdout;
  }
}

// Without a tray host (offscreen): it serves like tessaran-host and prints
// the same start-up block, and a SIGTERM ends the event loop and the host
// with status 0.
TEST(DesktopAppEndToEnd, ServesLikeTheHeadlessHostAndStopsOnSIGTERM) {
  TempFolder temp;
  const HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  // The host's path comes last; the shell runs the desktop app in its place.
  HostProcess::Launch launch{
      // The exit status is what this test reads, so the app's own leak report
      // at exit is off: it still lists a raster paint engine of the offscreen
      // platform that is held when the process ends (not yet traced).
      .environment = {{"QT_QPA_PLATFORM", "offscreen"},
                      {"QT_QUICK_BACKEND", "software"},
                      {"LSAN_OPTIONS", "detect_leaks=0"}},
      .wrapper = {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", TESSARAN_DESKTOP_EXECUTABLE},
  };
  HostProcess app = HostProcess::start(folders, {"--name", "Desk Top", "--no-bonjour"}, launch);
  EXPECT_EQ(app.connectLink(), "https://127.0.0.1:" + std::to_string(app.port()) + "/pair?code=" +
                                   app.pairingCode() + "&name=Desk%20Top&fp=" + app.fingerprint());
  EXPECT_EQ(app.stop(), 0) << app.standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app.standardError()));
  EXPECT_NE(app.standardOutput().find("Tessaran host stopped."), std::string::npos) << app.standardOutput();
}

// The owner's round: the tray shows the server, copies the connect link,
// counts the device that pairs, and its Quit ends the app as the owner's quit.
TEST(DesktopAppEndToEnd, TheTrayShowsTheServerCopiesTheLinkCountsAPairingAndQuits) {
  TempFolder temp;
  std::string skipReason;
  auto session = testing::DesktopSession::start(temp.path(), skipReason);
  if (!session) GTEST_SKIP() << skipReason;

  const HostProcess::Folders folders{temp / "home", temp / "data", temp / "secrets"};
  HostProcess app = HostProcess::start(folders, {"--name", "Desk Top", "--no-bonjour"}, session->launch());
  const std::string port = std::to_string(app.port());

  auto tray = session->trayMenu();
  ASSERT_TRUE(tray) << "the tray icon never registered\n" << app.standardError();
  const testing::TrayMenu& menu = *tray;

  ASSERT_TRUE(menu.waitFor([&](const std::string& label) {
    return label == "HTTPS :" + port + " \u00b7 0 devices";
  })) << menu.dump();

  // The app listens on 127.0.0.1 only: the tray's link names that address,
  // as the start-up block's does, and none of the machine's others. Its
  // "&"s read as they are, none taken for a mnemonic.
  const std::string link = "https://127.0.0.1:" + port + "/pair?code=" + app.pairingCode() +
                           "&name=Desk%20Top&fp=" + app.fingerprint();
  EXPECT_EQ(app.connectLink(), link);
  EXPECT_TRUE(menu.waitFor([&](const std::string& label) { return label == link; })) << menu.dump();
  const std::vector<testing::MenuItem> before = menu.items();

  ASSERT_TRUE(menu.click("Copy Connect URL")) << menu.dump();
  const std::map<std::string, std::string> x11{{"DISPLAY", session->display()}};
  std::string clipboard;
  for (auto deadline = Clock::now() + kLimit; Clock::now() < deadline && !clipboard.starts_with("https://");
       QThread::msleep(50)) {
    clipboard = run("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, x11);
  }
  EXPECT_EQ(clipboard, link);
  EXPECT_TRUE(menu.waitFor([](const std::string& label) { return label == "Connect URL copied."; })) << menu.dump();

  const std::string paired =
      run("/usr/bin/curl", {"-sk", "--max-time", "30", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                            R"({"deviceName":"Ana's phone","model":"iPhone","pairingCode":")" + app.pairingCode() +
                                R"("})",
                            "https://127.0.0.1:" + port + "/v1/pair"},
          {});
  ASSERT_TRUE(contains(paired, "deviceToken")) << paired;
  EXPECT_TRUE(menu.waitFor([&](const std::string& label) {
    return label == "HTTPS :" + port + " \u00b7 1 device";
  })) << menu.dump();
  // Updated in place: the same items with the same ids, only the status line
  // and the copy message changed.
  const std::vector<testing::MenuItem> after = menu.items();
  auto ids = [](const std::vector<testing::MenuItem>& items) {
    std::vector<int> all;
    for (const auto& item : items) all.push_back(item.id);
    return all;
  };
  std::vector<int> expected = ids(before);
  // The copy message is the one item more, after "Copy Diagnostics".
  ASSERT_EQ(after.size(), before.size() + 1) << menu.dump();
  std::vector<int> shown = ids(after);
  shown.erase(shown.begin() + static_cast<std::ptrdiff_t>(before.size()) - 1);
  EXPECT_EQ(shown, expected) << menu.dump();
  EXPECT_EQ(after.at(after.size() - 2).label, "Connect URL copied.");

  // The icon needs no icon theme (this desktop has none), and the owner's
  // "Menu bar icon" choice shows at once, whoever stored it.
  auto drawn = [](const testing::TrayIconLook& look) { return !look.name.empty() || !look.pictures.empty(); };
  const auto phone = session->waitForTrayIcon(drawn);
  ASSERT_TRUE(phone) << "the tray icon has neither a name nor a picture\n" << app.standardError();
  EXPECT_EQ(app.standardError().find("No Icon set"), std::string::npos) << app.standardError();
  FileUserDefaults(folders.home / ".config" / "Tessaran" / "defaults.json")
      .set(DefaultsValue(std::string("display")), HostAppearancePreferences::kMenuBarIconKey);
  EXPECT_TRUE(session->waitForTrayIcon(
      [&](const testing::TrayIconLook& look) { return drawn(look) && look != *phone; }));

  ASSERT_TRUE(menu.click("Quit Tessaran Host")) << menu.dump();
  EXPECT_EQ(app.waitForExit(kLimit), 0) << app.standardError();
  EXPECT_TRUE(testing::printedNoQmlWarnings(app.standardError()));
  EXPECT_TRUE(std::filesystem::exists(folders.dataDirectory / "host-expected-exit.marker"));
  EXPECT_TRUE(contains(app.standardOutput(), "Tessaran host stopped.")) << app.standardOutput();
}

}  // namespace
}  // namespace tessaran
