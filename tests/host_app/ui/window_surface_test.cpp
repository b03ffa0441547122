// tessaran's windows as the launch and quit policy sees them (QtWindowSurface
// over the SceneManager), and the theme's palette on every window, offscreen
// with the software renderer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickWindow>
#include <fstream>
#include <thread>

#include "design_system/qml/app_tokens.h"
#include "desktop_looks.h"
#include "host_app/host_app_preferences.h"
#include "host_app/ui/menu_bar_rules.h"
#include "host_app/ui/qt_window_surface.h"
#include "host_app/ui/scene_manager.h"
#include "platform/defaults/user_defaults.h"
#include "offscreen_application.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

// A window painted with its own palette's window colour, as the roots are.
constexpr const char* kRoot =
    "import QtQuick\nimport QtQuick.Window\n"
    "Window { width: 120; height: 80; color: palette.window }\n";

class WindowSurface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::useOffscreenApplication();
  }

  void SetUp() override {
    const auto root = temp_ / "Root.qml";
    std::ofstream(root) << kRoot;
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(root.string()));
    for (auto id : {kMainWindowID, kOnboardingWindowID, kSettingsWindowID}) scenes_.registerRoot(id, url);
    surface_.attach(scenes_, [this] { return std::string(setupWindowID(defaults_)); });
  }

  void TearDown() override {
    scenes_.hideAllWindows();
    settle();
  }

  // Runs what was queued for the main thread (and the deferred deletions).
  static void settle() {
    for (int round = 0; round < 3; ++round) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }

  bool visible(std::string_view id) const {
    auto* window = scenes_.window(id);
    return window != nullptr && window->isVisible();
  }

  QColor background(std::string_view id) {
    settle();
    QImage image = scenes_.window(id)->grabWindow();
    return image.pixelColor(image.width() / 2, image.height() / 2);
  }

  testing::TempFolder temp_;
  InMemoryUserDefaults defaults_;
  QQmlEngine engine_;
  SceneManager scenes_{engine_};
  QtWindowSurface surface_;
};

// The objects every window may read (the tray's model, the first-run
// flow...) reach each root that declares them; a root that declares none of
// them (the settings window) still opens, and a root that never reads its
// palette takes the theme without a crash.
TEST_F(WindowSurface, RootsTakeTheSharedObjectsTheyDeclareAndOpenWithoutTheOthers) {
  QObject menuBar;
  scenes_.setRootProperty(QStringLiteral("menuBar"), &menuBar);
  const auto declaring = temp_ / "Declaring.qml";
  std::ofstream(declaring) << "import QtQuick\nimport QtQuick.Window\n"
                              "Window { required property var menuBar; width: 120; height: 80 }\n";
  scenes_.registerRoot(kMainWindowID, QUrl::fromLocalFile(QString::fromStdString(declaring.string())));

  struct Row {
    std::string_view id;
    bool receives;
  };
  for (const Row& row : {Row{kSettingsWindowID, false}, Row{kMainWindowID, true}}) {
    SCOPED_TRACE(std::string(row.id));
    ASSERT_TRUE(scenes_.openWindow(row.id));
    ASSERT_NE(scenes_.window(row.id), nullptr);
    EXPECT_TRUE(visible(row.id));
    EXPECT_EQ(scenes_.window(row.id)->property("menuBar").value<QObject*>() == &menuBar, row.receives);
  }
}

TEST_F(WindowSurface, SettingsWindowsAreNeverMainWindows) {
  EXPECT_FALSE(surface_.hasVisibleMainWindow());
  ASSERT_TRUE(scenes_.openWindow(kSettingsWindowID));
  EXPECT_FALSE(surface_.hasVisibleMainWindow());
  ASSERT_TRUE(scenes_.openWindow(kMainWindowID));
  EXPECT_TRUE(surface_.hasVisibleMainWindow());
  scenes_.window(kMainWindowID)->showMinimized();
  settle();
  EXPECT_FALSE(surface_.hasVisibleMainWindow());
}

TEST_F(WindowSurface, OrderingOutSparesSettingsAndHidingTakesEverything) {
  ASSERT_TRUE(scenes_.openWindow(kSettingsWindowID));
  ASSERT_TRUE(scenes_.openWindow(kOnboardingWindowID));
  surface_.orderOutMainWindows();
  settle();
  EXPECT_FALSE(visible(kOnboardingWindowID));
  EXPECT_TRUE(visible(kSettingsWindowID));
  EXPECT_FALSE(surface_.hasVisibleMainWindow());
  surface_.hideApplication();
  settle();
  EXPECT_FALSE(visible(kSettingsWindowID));
}

TEST_F(WindowSurface, ActivationRaisesOpenWindowsElseOpensTheSetupWindow) {
  struct Case {
    std::optional<std::string> progress;
    std::string_view opens;
  };
  for (const Case& c : {Case{std::nullopt, kOnboardingWindowID}, Case{"paired", kOnboardingWindowID},
                        Case{"complete", kMainWindowID}}) {
    SCOPED_TRACE(c.progress.value_or("absent"));
    if (c.progress) defaults_.set(*c.progress, kOnboardingProgressKey);
    surface_.activate();
    settle();
    EXPECT_TRUE(visible(c.opens));
    EXPECT_TRUE(surface_.hasVisibleMainWindow());
    scenes_.hideAllWindows();
    settle();
  }
  // An open settings window is raised; no setup window joins it.
  ASSERT_TRUE(scenes_.openWindow(kSettingsWindowID));
  surface_.activate();
  settle();
  EXPECT_TRUE(visible(kSettingsWindowID));
  EXPECT_EQ(scenes_.window(kMainWindowID), nullptr);
}

TEST_F(WindowSurface, CallsFromHostThreadsRunOnTheMainThreadAndThePolicyIsOnlyRecorded) {
  ASSERT_TRUE(scenes_.openWindow(kMainWindowID));
  std::thread host([this] {
    // Off the main thread: the state the main thread last saw, no window touched here.
    EXPECT_TRUE(surface_.hasVisibleMainWindow());
    surface_.setActivationPolicy(HostActivationPolicy::accessory);
    surface_.orderOutMainWindows();
  });
  host.join();
  EXPECT_EQ(surface_.activationPolicy(), HostActivationPolicy::accessory);
  EXPECT_TRUE(visible(kMainWindowID));  // queued, not yet run
  settle();
  EXPECT_FALSE(visible(kMainWindowID));
  std::thread([this] { EXPECT_FALSE(surface_.hasVisibleMainWindow()); }).join();
}

// The stored theme, whichever thread stores it, colours every window, the
// settings window included; "system" and an unknown text take the desktop's
// appearance, light or dark, drawn in the app's own colours.
TEST_F(WindowSurface, StoredThemeColoursEveryWindowAndFollowsChanges) {
  AppTokens tokens;
  scenes_.setTokens(&tokens);
  scenes_.followTheme(defaults_);
  ASSERT_TRUE(scenes_.openWindow(kMainWindowID));
  ASSERT_TRUE(scenes_.openWindow(kSettingsWindowID));
  const QColor light = toQColor(AppearanceColors::light().windowBackground);
  const QColor dark = toQColor(AppearanceColors::dark().windowBackground);
  EXPECT_EQ(background(kMainWindowID), light);

  struct Case {
    std::optional<std::string> stored;
    bool darkDesktop;
    QColor expected;
  };
  for (const Case& c : {Case{"dark", false, dark}, Case{"light", false, light}, Case{"dark", false, dark},
                        Case{"Dark", false, light}, Case{"dark", true, dark}, Case{"system", false, light},
                        Case{"system", true, dark}, Case{"light", true, light}, Case{std::nullopt, true, dark},
                        Case{std::nullopt, false, light}}) {
    SCOPED_TRACE(c.stored.value_or("absent") + (c.darkDesktop ? " on a dark desktop" : " on a light desktop"));
    QGuiApplication::setPalette(c.darkDesktop ? testing::kdeDarkDesktopPalette() : testing::lightDesktopPalette());
    std::thread settings([&] {
      if (c.stored) {
        defaults_.set(*c.stored, HostAppearancePreferences::kThemeKey);
      } else {
        defaults_.removeObject(HostAppearancePreferences::kThemeKey);
      }
    });
    settings.join();
    // A window opened under the theme gets it too.
    ASSERT_TRUE(scenes_.window(kOnboardingWindowID) != nullptr || scenes_.openWindow(kOnboardingWindowID));
    for (auto id : {kMainWindowID, kOnboardingWindowID, kSettingsWindowID}) {
      SCOPED_TRACE(std::string(id));
      EXPECT_EQ(background(id), c.expected);
    }
    scenes_.window(kOnboardingWindowID)->hide();
    settle();
  }
  QGuiApplication::setPalette(testing::lightDesktopPalette());
}

}  // namespace
}  // namespace tessaran
