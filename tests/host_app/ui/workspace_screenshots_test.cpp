// The main window offscreen, from fixture snapshots: each destination is
// grabbed to build/screenshots/ and checked by what a person would check.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/design_system_engine.h"
#include "offscreen_application.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/qr_decode.h"
#include "host_app/ui/workspace_fakes.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;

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

SimulatorTargetSummary simulator(std::string udid, std::string name) {
  SimulatorTargetSummary target;
  target.udid = std::move(udid);
  target.name = std::move(name);
  target.runtime = "iOS 26.0";
  target.state = SimulatorState::booted;
  return target;
}

class WorkspaceScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::useOffscreenApplication();
    initDesktopResources();
  }

  void SetUp() override {
    engine_ = std::make_unique<QQmlEngine>();
    tokens_ = std::make_unique<AppTokens>();
    installDesignSystem(*engine_, *tokens_);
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

  QRectF sceneRect(QQuickItem& item) { return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())); }

  testing::RecordingWorkspaceActions actions_;
  InMemoryUserDefaults defaults_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<AppTokens> tokens_;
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

}  // namespace
}  // namespace tessaran
