// The main window offscreen, from fixture snapshots: each destination is
// grabbed to build/screenshots/ and checked by what a person would check.
#include <gtest/gtest.h>

#include <QApplication>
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

#include "design_system/qml/app_tokens.h"
#include "qml_screen_test.h"
#include "design_system/symbols.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/qr_decode.h"
#include "host_app/ui/workspace_fakes.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using testing::simulator;

Values::Snapshot fixtureSnapshot() {
  Values::Snapshot snapshot;
  snapshot.serverState = Values::Running{4280, Values::ServerTransport::https};
  snapshot.pairingCode = "482913";
  snapshot.hostDisplayName = "Build box";
  snapshot.hostID = "HOST-1";
  snapshot.serverFingerprint = "ab:cd:ef";
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  snapshot.networkInfo.all = snapshot.networkInfo.lan;
  snapshot.viewerCounts = {{"SIM-A", 2}, {"SIM-B", 1}};
  snapshot.xcodeInfo = HostXcodeInfo{"/opt/devroot", "26.0"};
  const char* names[] = {"<b>Ana</b>", "iPad Pro", "Pixel"};
  for (int i = 0; i < 3; ++i) {
    PairedClientSummary client;
    client.id = "client-" + std::to_string(i);
    client.deviceName = names[i];
    client.model = "iPhone17,1";
    client.systemName = "iOS";
    client.systemVersion = "26.0";
    client.pairedAt = std::chrono::system_clock::now() - std::chrono::minutes(5);
    snapshot.pairedClients.push_back(client);
  }
  snapshot.startupHealth.level = Values::HealthLevel::warning;
  snapshot.startupHealth.checks = {{"tls", "TLS Identity", "The certificate is self-signed.", Values::HealthLevel::warning}};
  return snapshot;
}

class WorkspaceScreenshots : public testing::QmlScreenTest {
 protected:
  void SetUp() override {
    QmlScreenTest::SetUp();
    images_ = new WorkspaceImages;  // the engine owns it
    engine_->addImageProvider(QLatin1String(WorkspaceImages::kProviderID), images_);
    actions_.thumbnailBytes = {{"SIM-A", testing::pngBytes(Qt::darkCyan)}, {"SIM-B", testing::pngBytes(Qt::darkMagenta)}};
    workspace_ = std::make_unique<WorkspaceViewModel>(actions_, *images_, defaults_, "Build box");
    engine_->rootContext()->setContextProperty(QStringLiteral("workspaceModel"), workspace_.get());
  }

  void TearDown() override {
    window_.reset();
    workspace_.reset();
    engine_.reset();
  }

  void open() {
    QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/ui/workspace/HostWorkspaceShell.qml")));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    QObject* object = component.create();
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    window_.reset(qobject_cast<QQuickWindow*>(object));
    if (!window_) return;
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
      if (tile.isValid()) return tile.toMap().value(QStringLiteral("udid")).toString();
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
  auto* title = item("statusTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("text").toString(), "Idle");
  EXPECT_TRUE(item("gridLoading")->isVisible());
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
  // The running dot is the success colour.
  auto* dot = item("statusDot");
  EXPECT_EQ(dot->property("color").value<QColor>(), tokens_->color(QStringLiteral("success")));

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

// Every symbol the workspace names has a picture: a name without one draws
// an empty square (the "Devices" row once had none).
TEST_F(WorkspaceScreenshots, EverySymbolTheWindowNamesIsDrawable) {
  const QRegularExpression named(QStringLiteral(R"re((?:name|symbol|systemImage|primarySymbol):\s*"([a-z0-9.]+)")re"));
  const QRegularExpression iconURL(QStringLiteral(R"re(image://symbol/([a-z0-9.]+)\?)re"));
  int seen = 0;
  for (const auto& entry : QDir(QStringLiteral(":/ui/workspace")).entryList({QStringLiteral("*.qml")})) {
    QFile file(QStringLiteral(":/ui/workspace/") + entry);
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
  EXPECT_EQ(pane->menuForRow(1)["revokeText"].toString(), "Revoke device");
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

}  // namespace
}  // namespace tessaran
