// The main window offscreen, from fixture snapshots: each destination is
// grabbed to build/screenshots/ and checked by what a person would check.
#include <gtest/gtest.h>

#include <QAnimationDriver>
#include <QApplication>
#include <set>
#include <string_view>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QMouseEvent>
#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest/quicktest.h>
#include <atomic>

#include "design_system/qml/app_tokens.h"
#include "qml_screen_test.h"
#include "accessible_tree.h"
#include "keyboard_walk.h"
#include "text_contrast.h"
#include "design_system/symbols.h"
#include "host_app/host_runtime_health.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/qr_decode.h"
#include "host_app/ui/scene_manager.h"
#include "host_app/ui/workspace_fakes.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using testing::simulator;

Values::Snapshot fixtureSnapshot() {
  Values::Snapshot snapshot = testing::buildBoxSnapshot();
  snapshot.viewerCounts = {{"SIM-A", 2}, {"SIM-B", 1}};
  snapshot.xcodeInfo = HostXcodeInfo{"/opt/devroot", "26.0"};
  const char* names[] = {"<b>Ana</b>", "iPad Pro", "Pixel"};
  for (int i = 0; i < 3; ++i) {
    snapshot.pairedClients.push_back(testing::pairedPhone("client-" + std::to_string(i), names[i], std::chrono::minutes(5)));
  }
  snapshot.startupHealth.level = Values::HealthLevel::warning;
  snapshot.startupHealth.checks = {{"tls", "TLS Identity", "The certificate is self-signed.", Values::HealthLevel::warning}};
  return snapshot;
}

class WorkspaceScreenshots : public testing::QmlScreenTest {
 protected:
  void SetUp() override {
    QmlScreenTest::SetUp();
    actions_.thumbnailBytes = {{"SIM-A", testing::pngBytes(Qt::darkCyan)}, {"SIM-B", testing::pngBytes(Qt::darkMagenta)}};
    testing::WorkspaceScene scene(*engine_, actions_, defaults_);
    images_ = scene.images;
    workspace_ = std::move(scene.model);
  }

  void TearDown() override {
    window_.reset();
    workspace_.reset();
    engine_.reset();
  }

  void open() {
    QString error;
    window_ = testing::createWorkspaceWindow(*engine_, *workspace_, error);
    if (!window_) {
      ADD_FAILURE() << error.toStdString();
      return;
    }
    tokens_->follow(*window_);
    window_->show();
    QCoreApplication::processEvents();
  }

  QImage grab(const QString& name) {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    QImage image = window_->grabWindow();
    QDir().mkpath(QStringLiteral(TESSARAN_SCREENSHOT_DIR));
    image.save(QStringLiteral(TESSARAN_SCREENSHOT_DIR "/workspace-") + name + QStringLiteral(".png"));
    return image;
  }

  QQuickItem* item(const char* name) { return window_ ? window_->findChild<QQuickItem*>(QLatin1String(name)) : nullptr; }
  // By name through the items drawn (a repeater's delegates are not QObject children of the window).
  QQuickItem* drawnItem(const std::string& name) {
    std::vector<QQuickItem*> pending{window_->contentItem()};
    while (!pending.empty()) {
      QQuickItem* next = pending.back();
      pending.pop_back();
      if (next->objectName() == QString::fromStdString(name)) return next;
      for (auto* child : next->childItems()) pending.push_back(child);
    }
    return nullptr;
  }

  // Delegates of repeaters and lists are found through the item tree only.
  std::vector<QQuickItem*> items(const char* name) {
    std::vector<QQuickItem*> found;
    std::vector<QQuickItem*> pending{window_->contentItem()};
    while (!pending.empty()) {
      auto* next = pending.back();
      pending.pop_back();
      if (next->objectName() == QLatin1String(name)) found.push_back(next);
      for (auto* child : next->childItems()) pending.push_back(child);
    }
    return found;
  }

  // The pointer as the desktop moves and clicks it.
  void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button = Qt::NoButton,
             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
    QMouseEvent event(type, at, window_->mapToGlobal(at), button, held, modifiers);
    QCoreApplication::sendEvent(window_.get(), &event);
    QCoreApplication::processEvents();
  }
  void click(QQuickItem& target, Qt::MouseButton button = Qt::LeftButton,
             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const QPointF at = sceneRect(target).center();
    mouse(QEvent::MouseMove, at);
    mouse(QEvent::MouseButtonPress, at, button, modifiers);
    mouse(QEvent::MouseButtonRelease, at, button, modifiers);
  }
  // Animations run on the clock; the deadline only guards against a hang.
  template <class Done>
  bool waitFor(Done done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > 20000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  // The tile an item belongs to, by the simulator it shows.
  QString udidOf(QQuickItem* item) {
    for (; item != nullptr; item = item->parentItem()) {
      const QVariant tile = item->property("tile");
      if (tile.isValid()) return tile.value<SimulatorTileValue>().udid;
    }
    return {};
  }
  template <class T = QQuickItem>
  T* inTile(const char* name, const QString& udid) {
    for (auto* found : items(name)) {
      if (udidOf(found) == udid) return qobject_cast<T*>(found);
    }
    return nullptr;
  }
  // Three simulators: two viewers; one viewer with streaming blocked; none.
  void showTiles() {
    auto snapshot = fixtureSnapshot();
    snapshot.viewerCounts = {{"SIM-A", 2}, {"SIM-B", 1}};
    snapshot.startupHealth = {};
    workspace_->setSnapshot(snapshot);
    actions_.answerTargets({simulator("SIM-A", "iPhone 17"), simulator("SIM-B", "iPad Air"), simulator("SIM-C", "iPhone SE")},
                           {{"SIM-B", HostSimulatorAccess{.streamAllowed = false, .controlAllowed = true}}});
    workspace_->simulatorGrid()->readThumbnails();
  }

  QRectF sceneRect(QQuickItem& item) { return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())); }

  // The window on `destination` with the fixture's snapshot, its devices
  // paired or none, laid out.
  void showPane(const char* destination, bool paired) {
    workspace_->setDestination(QString::fromLatin1(destination));
    // The grid asks for its simulators when it appears: answered with three.
    if (std::string_view(destination) == "simulators" && !actions_.pendingTargets.empty()) showTiles();
    auto snapshot = fixtureSnapshot();
    if (!paired) snapshot.pairedClients.clear();
    workspace_->setSnapshot(snapshot);
    ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  }

  testing::RecordingWorkspaceActions actions_;
  InMemoryUserDefaults defaults_;
  WorkspaceImages* images_ = nullptr;
  std::unique_ptr<WorkspaceViewModel> workspace_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(WorkspaceScreenshots, PlaceholderShowsIdlePillAndLoadingGrid) {
  open();
  ASSERT_TRUE(window_);
  grab("placeholder");
  // At first show the toolbar's pieces sit side by side inside the window: the
  // title whole, the search field at its width, the pill and the gear after it.
  auto* paneTitle = item("paneTitle");
  auto* search = item("simulatorSearch");
  auto* pill = item("statusPill");
  auto* gear = item("settingsButton");
  ASSERT_TRUE(paneTitle && search && pill && gear);
  EXPECT_EQ(paneTitle->property("text").toString(), "Simulators");
  EXPECT_GE(paneTitle->width(), paneTitle->implicitWidth());
  EXPECT_LE(sceneRect(*paneTitle).right(), sceneRect(*search).left());
  EXPECT_EQ(search->width(), 220);
  EXPECT_LE(sceneRect(*search).right(), sceneRect(*pill).left());
  EXPECT_LE(sceneRect(*pill).right(), sceneRect(*gear).left());
  EXPECT_LE(sceneRect(*gear).right(), window_->width());
  auto* title = item("statusTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("text").toString(), "Idle");
  EXPECT_TRUE(item("gridLoading")->isVisible());
  // The pill grows when the server starts: the toolbar makes room for it.
  workspace_->setSnapshot(fixtureSnapshot());
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  EXPECT_LE(sceneRect(*pill).right(), sceneRect(*gear).left());
  EXPECT_LE(sceneRect(*gear).right(), window_->width());
}

TEST_F(WorkspaceScreenshots, SimulatorsWithThumbnailsAndTheBannerAboveTheFirstRow) {
  open();
  ASSERT_TRUE(window_);
  workspace_->setSnapshot(fixtureSnapshot());
  actions_.answerTargets({simulator("SIM-A", "iPhone 17"), simulator("SIM-B", "iPad Air")}, {});
  workspace_->simulatorGrid()->readThumbnails();
  const QImage image = grab("simulators");
  auto* pill = item("statusPill");
  auto* title = item("statusTitle");
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(title->property("text").toString(), "HTTPS :4280");
  // Never elided: the title has all the width it asks for.
  EXPECT_GE(title->width(), title->implicitWidth());
  // Running, with a health warning: the dot takes the warning's colour.
  auto* dot = item("statusDot");
  EXPECT_EQ(dot->property("color").value<QColor>(), tokens_->color(QStringLiteral("warning")));

  auto tiles = items("tilePreview");
  ASSERT_EQ(tiles.size(), 2);
  for (auto* preview : tiles) EXPECT_EQ(preview->property("status").toInt(), 1) << "thumbnail not shown";
  auto* banner = item("healthBanner");
  auto* grid = item("simulatorGrid");
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_LE(sceneRect(*banner).bottom(), sceneRect(*grid).top());
  EXPECT_FALSE(image.isNull());
}

// A network error with no simulator booted: the window still says so. The
// banner sits over the empty grid with a dismiss button one can press, the
// pill turns red, the Connect pane's readiness blocks on the network and its
// QR box says there is no network instead of spinning.
TEST_F(WorkspaceScreenshots, HealthErrorShowsWithAnEmptyGrid) {
  open();
  ASSERT_TRUE(window_);
  auto snapshot = fixtureSnapshot();
  snapshot.networkInfo = {};
  snapshot.startupHealth = HostRuntimeHealth::summary(
      {{"network", "Network Reachability", "No LAN or Tailscale addresses detected.", Values::HealthLevel::error},
       {"ice", "ICE Relay", "TURN is required for cellular clients.", Values::HealthLevel::warning}},
      {});
  workspace_->setSnapshot(snapshot);
  actions_.answerTargets({}, {});
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  grab("simulators-empty-network-error");
  ASSERT_TRUE(item("gridEmpty")->isVisible());
  auto* banner = item("healthBanner");
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(item("bannerTitle")->property("text").toString(), "Network Reachability");
  const QRectF shown = sceneRect(*banner);
  EXPECT_GT(shown.height(), 40);
  EXPECT_TRUE(QRectF(0, 0, window_->width(), window_->height()).contains(shown));
  auto* dismiss = item("bannerDismiss");
  ASSERT_NE(dismiss, nullptr);
  EXPECT_GE(dismiss->width(), 22);
  EXPECT_GE(dismiss->height(), 22);
  EXPECT_EQ(item("statusDot")->property("color").value<QColor>(), tokens_->color(QStringLiteral("danger")));

  workspace_->setDestination(QStringLiteral("connect"));
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  grab("connect-network-error");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(item("readinessBadge")->property("text").toString(), "Blocked");
  auto* noNetwork = item("qrUnavailable");
  ASSERT_NE(noNetwork, nullptr);
  EXPECT_TRUE(noNetwork->isVisible());
  EXPECT_EQ(noNetwork->property("text").toString(),
            "No network. Connect this computer to a network to pair a device.");
  EXPECT_FALSE(item("qrSpinner")->isVisible());

  // Dismissed, it goes, wherever it was dismissed.
  click(*dismiss);
  EXPECT_FALSE(banner->isVisible());
  workspace_->setDestination(QStringLiteral("simulators"));
  EXPECT_FALSE(banner->isVisible());
}

// The main window by keyboard alone: Tab reaches every control in reading
// order (the sidebar's rows, the toolbar, the banner, the pane's tiles), the
// arrows move within the sidebar and the grid, Return and Space activate,
// and the devices' row menu opens with the Menu key or Shift+F10.
TEST_F(WorkspaceScreenshots, TheKeyboardReachesEveryControlInReadingOrder) {
  QAccessible::setActive(true);
  open();
  ASSERT_TRUE(window_);
  window_->requestActivate();
  showTiles();
  auto warning = fixtureSnapshot();
  warning.startupHealth.checks = {{"tls", "TLS Identity", "The certificate is self-signed.", Values::HealthLevel::warning}};
  workspace_->setSnapshot(warning);
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  // As a reader that connects now: controls made since hear of it too.
  QAccessible::setActive(true);
  auto names = [](const std::vector<QString>& order) {
    std::string shown;
    for (const auto& name : order) shown += "[" + name.toStdString() + "] ";
    return shown;
  };
  const std::vector<QString> simulators = testing::tabOrder(*window_);
  // The tiles as the grid shows them: watched first, then by name.
  const std::vector<QString> expected{"Simulators", "Devices", "Connect", "Search simulators", "Settings",
                                      "Dismiss warning banner", "iPad Air", "iPhone 17", "iPhone SE"};
  EXPECT_EQ(simulators, expected) << names(simulators);
  // Each stop drawn with the app's focus ring (the style's plain buttons
  // showed a 1-pixel line at 2.9 : 1).
  const std::vector<QString> unringedSimulators = testing::tabStopsWithoutRing(*window_);
  EXPECT_TRUE(unringedSimulators.empty()) << names(unringedSimulators);
  auto focused = [&] { return testing::focusedName(*window_).toStdString(); };
  // The open menu of that name; menus of delegates hang under their items only.
  auto opened = [&](const char* menu) -> QObject* {
    std::vector<QQuickItem*> pending{window_->contentItem()};
    while (!pending.empty()) {
      QQuickItem* next = pending.back();
      pending.pop_back();
      for (auto* each : next->findChildren<QObject*>(QLatin1String(menu), Qt::FindDirectChildrenOnly)) {
        if (each->property("visible").toBool()) return each;
      }
      for (auto* child : next->childItems()) pending.push_back(child);
    }
    return nullptr;
  };

  // The grid: the arrows move between the tiles; Return offers a tile's
  // options, the Menu key and Shift+F10 its context menu; Escape closes them.
  ASSERT_TRUE(testing::tabTo(*window_, "iPad Air"));
  testing::pressKey(*window_, Qt::Key_Right);
  EXPECT_EQ(focused(), "iPhone 17");
  testing::pressKey(*window_, Qt::Key_Right);
  EXPECT_EQ(focused(), "iPhone SE");
  testing::pressKey(*window_, Qt::Key_Right);  // the last tile: nowhere further
  EXPECT_EQ(focused(), "iPhone SE");
  testing::pressKey(*window_, Qt::Key_Left);
  EXPECT_EQ(focused(), "iPhone 17");
  grab("keyboard-tile");
  struct MenuKey {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    const char* menu;
  };
  const MenuKey menuKeys[] = {
      {"Return", Qt::Key_Return, Qt::NoModifier, "tileActionMenu"},
      {"Space", Qt::Key_Space, Qt::NoModifier, "tileActionMenu"},
      {"Menu", Qt::Key_Menu, Qt::NoModifier, "tileContextMenu"},
      {"Shift+F10", Qt::Key_F10, Qt::ShiftModifier, "tileContextMenu"},
  };
  for (const auto& c : menuKeys) {
    testing::pressKey(*window_, c.key, c.modifiers);
    QObject* menu = opened(c.menu);
    ASSERT_NE(menu, nullptr) << c.name;
    testing::pressKey(*window_, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); })) << c.name;
    EXPECT_EQ(focused(), "iPhone 17") << c.name << ": the focus goes back to the tile";
  }

  // The sidebar: the arrows move between the rows, Return and Space choose one.
  ASSERT_TRUE(testing::tabTo(*window_, "Simulators"));
  testing::pressKey(*window_, Qt::Key_Down);
  EXPECT_EQ(focused(), "Devices");
  testing::pressKey(*window_, Qt::Key_Down);
  EXPECT_EQ(focused(), "Connect");
  testing::pressKey(*window_, Qt::Key_Down);  // the last row
  EXPECT_EQ(focused(), "Connect");
  grab("keyboard-sidebar");
  testing::pressKey(*window_, Qt::Key_Space);
  EXPECT_EQ(workspace_->destination(), "connect");
  testing::pressKey(*window_, Qt::Key_Up);
  EXPECT_EQ(focused(), "Devices");
  testing::pressKey(*window_, Qt::Key_Return);
  EXPECT_EQ(workspace_->destination(), "devices");
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));

  // The devices: the table, then each row's role menu; Down chooses a row,
  // the Menu key or Shift+F10 open its menu (revoking is no longer mouse-only).
  // From the Devices row on: the search field is off this pane.
  QAccessible::setActive(true);
  const std::vector<QString> devices = testing::tabOrder(*window_);
  const std::vector<QString> expectedDevices{"Connect", "Settings", "Dismiss warning banner", "Paired devices",
                                             "Role for <b>Ana</b>", "Role for iPad Pro", "Role for Pixel",
                                             "Simulators", "Devices"};
  EXPECT_EQ(devices, expectedDevices) << names(devices);
  const std::vector<QString> unringedDevices = testing::tabStopsWithoutRing(*window_);
  EXPECT_TRUE(unringedDevices.empty()) << names(unringedDevices);
  ASSERT_TRUE(testing::tabTo(*window_, "Paired devices")) << focused();
  testing::pressKey(*window_, Qt::Key_Down);
  testing::pressKey(*window_, Qt::Key_Down);
  EXPECT_EQ(workspace_->devices()->selection()->selectedRows().size(), 1);
  EXPECT_EQ(workspace_->devices()->selection()->selectedRows().front().row(), 1);
  for (const auto& c : {menuKeys[2], menuKeys[3]}) {
    testing::pressKey(*window_, c.key, c.modifiers);
    QObject* menu = opened("oneDeviceMenu");
    ASSERT_NE(menu, nullptr) << c.name;
    EXPECT_EQ(workspace_->devices()->menuForRow(1).revokeText, "Revoke device");
    testing::pressKey(*window_, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); })) << c.name;
    EXPECT_EQ(focused(), "Paired devices") << c.name;
  }

  // Revoking the last device by keyboard: the table gives way to the empty
  // state, and the focus goes on to its "Open Connect" (it stayed on the
  // hidden table, where Tab had nowhere to go from).
  auto lastOne = fixtureSnapshot();
  lastOne.pairedClients.resize(1);
  workspace_->setSnapshot(lastOne);
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  ASSERT_TRUE(testing::tabTo(*window_, "Paired devices")) << focused();
  // Up to the first row, the one left.
  testing::pressKey(*window_, Qt::Key_Up);
  testing::pressKey(*window_, Qt::Key_Up);
  testing::pressKey(*window_, Qt::Key_Menu);
  QObject* menu = opened("oneDeviceMenu");
  ASSERT_NE(menu, nullptr);
  // Past "Change role" to "Revoke device".
  testing::pressKey(*window_, Qt::Key_Down);
  testing::pressKey(*window_, Qt::Key_Down);
  testing::pressKey(*window_, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
  ASSERT_FALSE(actions_.calls.empty());
  EXPECT_EQ(actions_.calls.back(), "revoke client-0");
  auto none = fixtureSnapshot();
  none.pairedClients.clear();
  workspace_->setSnapshot(none);
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  EXPECT_EQ(focused(), "Open Connect");
  ASSERT_NE(window_->activeFocusItem(), nullptr);
  EXPECT_TRUE(testing::inSight(*window_, *window_->activeFocusItem()));
  testing::pressKey(*window_, Qt::Key_Space);
  EXPECT_EQ(workspace_->destination(), "connect");
  workspace_->setSnapshot(fixtureSnapshot());

  // The Connect pane in a short window: its link and network controls lie
  // below the fold, and each scrolls into view as Tab reaches it.
  workspace_->setDestination(QStringLiteral("connect"));
  window_->resize(1100, 560);
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  QAccessible::setActive(true);
  const std::vector<QString> connect = testing::tabOrder(*window_);
  EXPECT_NE(std::find(connect.begin(), connect.end(), QStringLiteral("Tailscale")), connect.end()) << names(connect);
  ASSERT_TRUE(testing::tabTo(*window_, "Simulators")) << focused();
  const std::vector<QString> hidden = testing::tabStopsOutOfSight(*window_);
  EXPECT_TRUE(hidden.empty()) << names(hidden);
  // "Restart Host", "Copy Diagnostics" and the pane's other buttons among them.
  const std::vector<QString> unringedConnect = testing::tabStopsWithoutRing(*window_);
  EXPECT_TRUE(unringedConnect.empty()) << names(unringedConnect);
  QAccessible::setActive(false);
}

// Qt Quick's animations on a clock the test moves: installed, every animation
// of the process advances only by advanceBy().
class ManualAnimationClock : public QAnimationDriver {
 public:
  ManualAnimationClock() { install(); }
  ~ManualAnimationClock() override { uninstall(); }
  qint64 elapsed() const override { return now_; }
  void advanceBy(qint64 milliseconds) {
    // In steps, as frames would come, so each animation's loops run out in turn.
    for (qint64 step = 0; step < milliseconds; step += 16) {
      now_ += 16;
      advance();
      QCoreApplication::processEvents();
    }
  }

 private:
  qint64 now_ = 0;
};

// An idle window draws nothing: the status dot and the banner's symbol pulse
// a few times when their state shows, then rest; a snapshot published again
// unchanged (the runtime does so every second) draws no frame.
TEST_F(WorkspaceScreenshots, AnIdleWindowRunsNoAnimationAndDrawsNoFrame) {
  ManualAnimationClock clock;
  open();
  ASSERT_TRUE(window_);
  // The runtime's snapshot, the same at every publication; nobody watches a
  // simulator (a watched tile's ring pulses on purpose).
  Values::Snapshot snapshot = fixtureSnapshot();
  snapshot.viewerCounts.clear();
  workspace_->setSnapshot(snapshot);
  actions_.answerTargets({simulator("SIM-A", "iPhone 17"), simulator("SIM-B", "iPad Air")}, {});
  workspace_->simulatorGrid()->readThumbnails();
  grab("idle-start");
  auto* breath = window_->findChild<QObject*>(QStringLiteral("statusDotBreath"));
  auto* pulse = window_->findChild<QObject*>(QStringLiteral("healthBannerPulse"));
  auto running = [](QObject* animation) { return animation->property("running").toBool(); };
  ASSERT_NE(breath, nullptr);
  ASSERT_NE(pulse, nullptr);
  // The server runs and the banner shows: both start.
  EXPECT_TRUE(running(breath));
  EXPECT_TRUE(running(pulse));

  clock.advanceBy(6000);
  EXPECT_FALSE(running(breath));
  EXPECT_FALSE(running(pulse));
  EXPECT_EQ(item("statusDot")->opacity(), 1.0);

  // The thumbnails load off the main thread: each shows with a frame of its own.
  QElapsedTimer guard;
  guard.start();
  auto previewsShown = [&] {
    auto previews = items("tilePreview");
    return previews.size() == 2 && std::all_of(previews.begin(), previews.end(), [](QQuickItem* preview) {
             return preview->property("status").toInt() == 1;
           });
  };
  while (!previewsShown() && guard.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(previewsShown());
  std::atomic<int> frames{0};
  QObject::connect(window_.get(), &QQuickWindow::frameSwapped, window_.get(), [&] { ++frames; },
                   Qt::DirectConnection);
  // One frame asked for and drawn: whatever was still to draw is drawn with it.
  window_->update();
  while (frames.load() == 0 && guard.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(frames.exchange(0), 1);
  for (int second = 0; second < 3; ++second) {
    workspace_->setSnapshot(snapshot);
    workspace_->simulatorGrid()->readThumbnails();
    clock.advanceBy(1000);
  }
  EXPECT_EQ(frames.load(), 0) << "an unchanged snapshot redrew the window";

  // A change shows again: the server stops and starts, the dot breathes anew.
  auto stopped = snapshot;
  stopped.serverState = Values::Idle{};
  workspace_->setSnapshot(stopped);
  workspace_->setSnapshot(snapshot);
  EXPECT_TRUE(running(breath));
  clock.advanceBy(6000);
  EXPECT_FALSE(running(breath));
}

TEST_F(WorkspaceScreenshots, ConnectPaneQRDecodesToThePairingLink) {
  open();
  ASSERT_TRUE(window_);
  workspace_->setSnapshot(fixtureSnapshot());
  workspace_->setDestination(QStringLiteral("connect"));
  window_->resize(1100, 1100);
  const QImage image = grab("connect-pairing-on");
  auto* qr = item("qrImage");
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->width(), 200);
  EXPECT_EQ(qr->height(), 200);
  const QRectF frame = sceneRect(*item("qrCard"));
  const QImage card = image.copy(frame.toRect());
  EXPECT_EQ(testing::decodeQRCodes(card),
            std::vector<std::string>{workspace_->connect()->qrText().toStdString()});
  EXPECT_TRUE(workspace_->connect()->qrText().startsWith("tessaran://pair?payload="));
  // Each segment of the network picker shows its whole label.
  for (const char* name : {"bindTailscale"}) {
    auto* segment = item(name);
    ASSERT_NE(segment, nullptr) << name;
    EXPECT_GE(segment->width(), segment->implicitWidth()) << name;
    auto* label = segment->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(label, nullptr);
    EXPECT_GE(label->width() + 0.5, label->implicitWidth()) << name;
  }

  // The card glows with the highlight colour just outside its edge, strongest near it.
  ASSERT_NE(item("qrGlow"), nullptr);
  EXPECT_TRUE(item("qrGlow")->isVisible());
  const QColor background = image.pixelColor(QPoint(int(frame.left()) - 60, int(frame.center().y())));
  const QColor nearEdge = image.pixelColor(QPoint(int(frame.left()) - 3, int(frame.center().y())));
  const QColor further = image.pixelColor(QPoint(int(frame.left()) - 24, int(frame.center().y())));
  auto distance = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  };
  EXPECT_GT(distance(nearEdge, background), distance(further, background));
  EXPECT_GT(distance(further, background), 0);
  // Tinted by the highlight colour: nearer to it than the background is.
  const QColor highlight = tokens_->color(QStringLiteral("highlight"));
  EXPECT_LT(distance(nearEdge, highlight), distance(background, highlight));

  auto off = fixtureSnapshot();
  off.pairingEnabled = false;
  workspace_->setSnapshot(off);
  grab("connect-pairing-off");
  EXPECT_FALSE(qr->isVisible());
  EXPECT_EQ(item("readinessBadge")->property("text").toString(), "Needs review");
}

TEST_F(WorkspaceScreenshots, DevicesShowNamesAsPlainText) {
  open();
  ASSERT_TRUE(window_);
  workspace_->setSnapshot(fixtureSnapshot());
  workspace_->setDestination(QStringLiteral("devices"));
  grab("devices");
  auto names = items("deviceName");
  std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
  ASSERT_EQ(names.size(), 3);
  EXPECT_EQ(names[0]->property("text").toString(), "<b>Ana</b>");
  EXPECT_EQ(names[0]->property("textFormat").toInt(), 0);  // Text.PlainText
  // The literal characters are drawn: wider than the bare name would be.
  EXPECT_GT(names[0]->property("contentWidth").toReal(), names[1]->property("contentWidth").toReal() * 0.9);
}

// No device paired: the empty state sits in the middle of the pane.
TEST_F(WorkspaceScreenshots, DevicesEmptyStateIsCentred) {
  open();
  ASSERT_TRUE(window_);
  auto snapshot = fixtureSnapshot();
  snapshot.pairedClients.clear();
  workspace_->setSnapshot(snapshot);
  workspace_->setDestination(QStringLiteral("devices"));
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  grab("devices-empty");
  auto* empty = item("devicesEmpty");
  auto* title = item("emptyTitle");
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(title, nullptr);
  ASSERT_TRUE(empty->isVisible());
  const QRectF pane = sceneRect(*empty);
  const QRectF text = sceneRect(*title);
  EXPECT_GT(text.top(), pane.top() + pane.height() / 3);
  EXPECT_LT(text.bottom(), pane.bottom() - pane.height() / 3);
  EXPECT_NEAR(text.center().x(), pane.center().x(), 2);
}

// A tile reads out its state, then what activating it offers.
TEST_F(WorkspaceScreenshots, TileCarriesItsAccessibilityHint) {
  open();
  ASSERT_TRUE(window_);
  showTiles();
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  auto* frame = inTile("tileFrame", "SIM-A");
  ASSERT_NE(frame, nullptr);
  QQuickItem* tile = frame;
  while (tile != nullptr && !tile->property("tile").isValid()) tile = tile->parentItem();
  ASSERT_NE(tile, nullptr);
  QObject* accessible = nullptr;
  for (auto* child : tile->children()) {
    if (child->inherits("QQuickAccessibleAttached")) accessible = child;
  }
  ASSERT_NE(accessible, nullptr);
  const QString value = tile->property("tile").value<SimulatorTileValue>().accessibilityValue;
  EXPECT_FALSE(value.isEmpty());
  EXPECT_EQ(accessible->property("description").toString(), value + ". Activate for stream and control options");
}

// Every symbol the workspace names has a picture: a name without one draws
// an empty square (the "Devices" row once had none).
TEST_F(WorkspaceScreenshots, EverySymbolTheWindowNamesIsDrawable) {
  const QRegularExpression named(QStringLiteral(R"re((?:name|symbol|systemImage|primarySymbol):\s*"([a-z0-9.]+)")re"));
  const QRegularExpression iconURL(QStringLiteral(R"re(image://symbol/([a-z0-9.]+)\?)re"));
  int seen = 0;
  for (const auto& entry : QDir(QStringLiteral(":/qt/qml/Tessaran/HostApp")).entryList({QStringLiteral("*.qml")})) {
    QFile file(QStringLiteral(":/qt/qml/Tessaran/HostApp/") + entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << entry.toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    for (const auto& pattern : {named, iconURL}) {
      for (auto match = pattern.globalMatch(text); match.hasNext();) {
        const QString symbol = match.next().captured(1);
        ++seen;
        EXPECT_TRUE(symbolSource(symbol.toStdString()).has_value()) << entry.toStdString() << ": " << symbol.toStdString();
      }
    }
  }
  EXPECT_GT(seen, 10);
  // The pills' filled variants are named by appending ".fill".
  for (const char* symbol : {"video.fill", "hand.tap.fill", "iphone.and.arrow.forward.outward"}) {
    EXPECT_TRUE(symbolSource(symbol).has_value()) << symbol;
  }
}

// The pills show their state (tinted capsule and filled symbol while on);
// the ring pulses only while watched.
TEST_F(WorkspaceScreenshots, TilePillsAndRingFollowTheirStates) {
  open();
  ASSERT_TRUE(window_);
  showTiles();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  const QColor highlight = tokens_->color(QStringLiteral("highlight"));
  const QColor separator = tokens_->color(QStringLiteral("separator"));
  struct Ring {
    const char* udid;
    bool pulsing;
    QColor colour;
    qreal width;
  };
  for (const Ring& ring : {Ring{"SIM-A", true, highlight, 1.5}, Ring{"SIM-B", true, highlight, 1.5},
                           Ring{"SIM-C", false, separator, 1}}) {
    auto* item = inTile("streamingRing", ring.udid);
    ASSERT_NE(item, nullptr) << ring.udid;
    EXPECT_EQ(item->property("pulsing").toBool(), ring.pulsing) << ring.udid;
    auto* border = item->property("border").value<QObject*>();
    EXPECT_EQ(border->property("color").value<QColor>(), ring.colour) << ring.udid;
    EXPECT_EQ(border->property("width").toReal(), ring.width) << ring.udid;
    if (!ring.pulsing) {
      EXPECT_EQ(item->opacity(), 1.0) << ring.udid;
    }
  }

  // The pills appear while the pointer is over the tile.
  auto* controls = inTile("hoverControls", "SIM-B");
  ASSERT_NE(controls, nullptr);
  EXPECT_FALSE(controls->isVisible());
  mouse(QEvent::MouseMove, sceneRect(*inTile("tileFrame", "SIM-B")).center());
  ASSERT_TRUE(waitFor([&] { return controls->opacity() == 1.0 && controls->scale() == 1.0; }));
  const QImage image = grab("tile-pills");
  auto* stream = inTile("streamPill", "SIM-B");
  auto* control = inTile("controlPill", "SIM-B");
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(control, nullptr);
  EXPECT_FALSE(stream->property("on").toBool());
  EXPECT_TRUE(control->property("on").toBool());
  // On: the capsule carries the accent at 0.18; off: nothing behind the label.
  auto capsuleColour = [](QQuickItem* pill) {
    return pill->property("background").value<QQuickItem*>()->property("color").value<QColor>();
  };
  EXPECT_EQ(capsuleColour(stream).alpha(), 0);
  EXPECT_NEAR(capsuleColour(control).alphaF(), 0.18, 0.01);
  EXPECT_EQ(capsuleColour(control).rgb(), tokens_->color(QStringLiteral("accent")).rgb());
  // And so on screen: the lit capsule's inside differs from the unlit one's.
  auto inside = [&](QQuickItem* pill) {
    const QRectF rect = sceneRect(*pill);
    return image.pixelColor(QPoint(int(rect.left() + 4), int(rect.center().y())));
  };
  EXPECT_NE(inside(stream), inside(control));
  // Pressing "Stream" while streaming is blocked asks to allow it.
  click(*stream);
  EXPECT_EQ(actions_.calls.back(), "access SIM-B stream control");
}

TEST_F(WorkspaceScreenshots, RingRestsWithReduceMotionAndStartsWithTheFirstViewer) {
  tokens_->setReduceMotion(true);
  open();
  ASSERT_TRUE(window_);
  showTiles();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  auto* watched = inTile("streamingRing", "SIM-A");
  ASSERT_NE(watched, nullptr);
  EXPECT_FALSE(watched->property("pulsing").toBool());
  EXPECT_DOUBLE_EQ(watched->opacity(), 0.85);
  grab("tile-reduce-motion");

  tokens_->setReduceMotion(false);
  auto* idle = inTile("streamingRing", "SIM-C");
  ASSERT_NE(idle, nullptr);
  EXPECT_FALSE(idle->property("pulsing").toBool());
  // SIM-C's first viewer moves it to the front of the grid: the same item
  // goes there and starts pulsing.
  auto snapshot = fixtureSnapshot();
  snapshot.viewerCounts = {{"SIM-C", 1}};
  snapshot.startupHealth = {};
  workspace_->setSnapshot(snapshot);
  // The grid lays its tiles out anew at the window's next polish, which
  // comes with a frame: the places count once no polish is pending.
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  EXPECT_EQ(inTile("streamingRing", "SIM-C"), idle);
  EXPECT_TRUE(idle->property("pulsing").toBool());
  EXPECT_LT(sceneRect(*idle).left(), sceneRect(*inTile("streamingRing", "SIM-A")).left());
  EXPECT_FALSE(inTile("streamingRing", "SIM-A")->property("pulsing").toBool());
}

// The table's selection drives the context menu: one row, three rows, or
// empty space (no menu at all).
TEST_F(WorkspaceScreenshots, DevicesTableSelectionDrivesTheContextMenu) {
  open();
  ASSERT_TRUE(window_);
  workspace_->setSnapshot(fixtureSnapshot());
  workspace_->setDestination(QStringLiteral("devices"));
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  auto names = items("deviceName");
  std::sort(names.begin(), names.end(), [](auto* a, auto* b) { return a->mapToScene({}).y() < b->mapToScene({}).y(); });
  ASSERT_EQ(names.size(), 3);
  auto* pane = workspace_->devices();
  auto* one = window_->findChild<QObject*>(QStringLiteral("oneDeviceMenu"));
  auto* several = window_->findChild<QObject*>(QStringLiteral("severalDevicesMenu"));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(several, nullptr);

  click(*names[1]);
  click(*names[1], Qt::RightButton);
  EXPECT_TRUE(one->property("opened").toBool() || one->property("visible").toBool());
  EXPECT_EQ(pane->menuForRow(1).revokeText, "Revoke device");
  QMetaObject::invokeMethod(one, "close");
  ASSERT_TRUE(waitFor([&] { return !one->property("visible").toBool(); }));

  click(*names[0]);
  click(*names[2], Qt::LeftButton, Qt::ControlModifier);
  click(*names[1], Qt::LeftButton, Qt::ControlModifier);
  EXPECT_EQ(pane->selection()->selectedRows().size(), 3);
  grab("devices-selected");
  click(*names[2], Qt::RightButton);
  EXPECT_TRUE(several->property("opened").toBool() || several->property("visible").toBool());
  auto revoke = items("revokeSeveral");
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0]->property("text").toString(), "Revoke 3 devices");
  EXPECT_TRUE(revoke[0]->isVisible());
  QMetaObject::invokeMethod(several, "close");
  ASSERT_TRUE(waitFor([&] { return !several->property("visible").toBool(); }));

  // Empty space below the rows.
  auto* table = item("devicesTable");
  ASSERT_NE(table, nullptr);
  const QRectF rect = sceneRect(*table);
  const QPointF below(rect.center().x(), rect.bottom() - 4);
  mouse(QEvent::MouseButtonPress, below, Qt::RightButton);
  mouse(QEvent::MouseButtonRelease, below, Qt::RightButton);
  EXPECT_FALSE(one->property("opened").toBool() || one->property("visible").toBool());
  EXPECT_FALSE(several->property("opened").toBool() || several->property("visible").toBool());
}

// What a screen reader finds on every destination: every text the owner
// reads, each an object of its own or the name of the control it labels
// ("Host Readiness" and the readiness rows' details were drawn only).
TEST_F(WorkspaceScreenshots, EveryTextIsReadByScreenReaders) {
  open();
  ASSERT_TRUE(window_);
  struct Pane {
    const char* destination;
    bool paired;
  };
  for (const Pane pane : {Pane{"simulators", true}, Pane{"connect", true}, Pane{"devices", true}, Pane{"devices", false}}) {
    ASSERT_NO_FATAL_FAILURE(showPane(pane.destination, pane.paired));
    std::string unread;
    for (const auto& text : testing::textsUnreadByScreenReaders(*window_)) unread += "[" + text.toStdString() + "] ";
    EXPECT_EQ(unread, "") << pane.destination << (pane.paired ? "" : " (none paired)");
  }
  window_.reset();
}

// What a screen reader is told of the window's structure: the sidebar's
// chosen row is its selected one (it was told neither selected nor
// checked), and the pane's titles are headings, "Host Readiness" among them.
TEST_F(WorkspaceScreenshots, TheChosenPaneAndTheHeadingsAreToldToScreenReaders) {
  open();
  ASSERT_TRUE(window_);
  for (const char* destination : {"simulators", "devices", "connect"}) {
    ASSERT_NO_FATAL_FAILURE(showPane(destination, true));
    // As a reader that connects now and leaves again (textsUnreadByScreenReaders()).
    testing::activateAccessibility();
    const auto tree = testing::accessibleTree(*window_);
    testing::activateAccessibility(false);
    std::string rows;
    std::vector<std::string> headings;
    for (const auto& node : tree) {
      auto* item = qobject_cast<QQuickItem*>(node.object);
      if (item == nullptr || !item->isVisible()) continue;
      if (item->objectName().startsWith(QLatin1String("sidebar-"))) {
        rows += "[" + node.name.toStdString() + (node.state.selectable ? " selectable" : "") +
                (node.state.selected ? " selected" : "") + "] ";
      }
      if (node.role == QAccessible::Heading) headings.push_back(node.name.toStdString());
    }
    std::string expected;
    for (const char* row : {"Simulators", "Devices", "Connect"}) {
      std::string lower = row;
      lower[0] = static_cast<char>(std::tolower(lower[0]));
      expected += "[" + std::string(row) + " selectable" + (lower == destination ? " selected" : "") + "] ";
    }
    EXPECT_EQ(rows, expected) << destination;
    if (std::string_view(destination) == "connect") {
      EXPECT_NE(std::find(headings.begin(), headings.end(), "Host Readiness"), headings.end()) << destination;
    }
    EXPECT_NE(std::find(headings.begin(), headings.end(), std::string(1, static_cast<char>(std::toupper(destination[0]))) + (destination + 1)),
              headings.end())
        << destination << ": the pane's title";
  }
}

// Every destination in every look (a light desktop, the app pinned dark on
// it, a dark desktop): every text reads on the window's pixels, body text at
// 4.5 : 1 and badges at 3 : 1, the named ones below among them.
TEST_F(WorkspaceScreenshots, EveryPaneReadsWellInEveryLook) {
  open();
  ASSERT_TRUE(window_);
  struct Named {
    const char* destination;
    std::vector<testing::NamedText> texts;
    bool paired = true;  // false: no device paired (the empty state)
  };
  const Named named[] = {
      {"simulators",
       {{"Simulators", 4.5}, {"Devices", 4.5}, {"Connect", 4.5}, {"HTTPS :4280", 4.5}, {"iPhone 17", 4.5},
        {"Streaming", 3.0}, {"2 viewers", 3.0}, {"Stream off", 3.0}, {"TLS Identity", 4.5},
        // A tile's runtime, a short caption of thin digits.
        {"iOS 26.0", testing::kThinCaptionContrast}}},
      {"connect",
       {{"Host Readiness", 4.5}, {"Ready", 3.0}, {"Review", 3.0}, {"Needs review", 3.0}, {"Pairing on", 4.5},
        {"PAIRING CODE", 4.5}, {"482913", 4.5}, {"Restart Host", 4.5}}},
      {"devices", {{"iPad Pro", 4.5}, {"iOS 26.0", 4.5}, {"Device", 4.5}}},
      {"devices", {{"No paired devices", 4.5}, {"Open Connect", 4.5}}, false},
  };
  for (const auto& look : testing::kLooks) {
    testing::useLook(look, *tokens_);
    const QString theme = QLatin1String(look.name);
    const QColor primary = tokens_->color(QStringLiteral("textPrimary"));
    EXPECT_EQ(primary.rgb(), (theme != "light" ? QColor(Qt::white) : QColor(Qt::black)).rgb());
    for (const auto& pane : named) {
      // At the window's smallest size and at a large one.
      for (const QSize& size : {QSize(920, 560), QSize(1600, 1000)}) {
        window_->resize(size);
        ASSERT_NO_FATAL_FAILURE(showPane(pane.destination, pane.paired));
        const QString picture = QString::fromLatin1(pane.destination) + (pane.paired ? "" : "-empty") +
                                QStringLiteral("-") + theme +
                                QStringLiteral("-%1x%2").arg(size.width()).arg(size.height());
        const QImage image = grab(picture);
        // The small window shows the top of the pane only.
        testing::expectReadable(*window_, image, "workspace-" + picture.toStdString(),
                                size.height() > 600 ? pane.texts : std::vector<testing::NamedText>{});
        // Nothing of the toolbar leaves the window.
        EXPECT_LE(sceneRect(*item("settingsButton")).right(), size.width()) << pane.destination;
        // The sidebar's chosen row stands out from the others at 3 : 1 (its tint alone did at 1.3 : 1).
        auto* chosenRow = drawnItem(std::string("sidebar-") + pane.destination);
        auto* otherRow = drawnItem(std::string_view(pane.destination) == "connect" ? "sidebar-devices" : "sidebar-connect");
        ASSERT_TRUE(chosenRow && otherRow) << pane.destination;
        EXPECT_GE(testing::selectionContrast(*chosenRow, *otherRow, image), 3.0)
            << picture.toStdString() << ": the sidebar's chosen row";
      }
    }
  }
}

}  // namespace
}  // namespace tessaran
