// The first-run window at 760 × 560 for each step and state, and the main
// window with the Screen Recording sheet, drawn offscreen by the software
// renderer. The checks are where things stand and what the picture shows;
// each picture is also saved under build/screenshots/.
#include <gtest/gtest.h>

#include <QtQuickTest/quicktest.h>

#include <QApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

#include "design_system/qml/app_tokens.h"
#include "qml_screen_test.h"
#include "host_app/connect_links.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "host_app/ui/null_menu_bar_actions.h"
#include "host_app/ui/qr_code_image.h"
#include "host_app/ui/workspace_fakes.h"
#include "onboarding_fakes.h"
#include "qr_decode.h"
#include "accessible_tree.h"
#include "text_contrast.h"

namespace tessaran {
namespace {

using namespace std::chrono_literals;
using Values = HostRuntimeValues;

class OnboardingScreens : public testing::QmlScreenTest {
 protected:
  void SetUp() override {
    QmlScreenTest::SetUp();
    menuBar_ = std::make_unique<MenuBarViewModel>(actions_, *world_.defaults);
  }

  void TearDown() override {
    window_.reset();
    onboarding_.reset();
    engine_.reset();
  }

  // The onboarding window as the scene manager builds it, from `progress`.
  QQuickWindow& openOnboarding(std::string_view progress, const Values::Snapshot& snapshot) {
    world_.store(progress);
    onboarding_ = std::make_unique<OnboardingViewModel>(world_.services());
    onboarding_->setSnapshot(snapshot);
    engine_->removeImageProvider(QStringLiteral("onboarding-qr"));  // a window opened before had its own
    engine_->addImageProvider(QStringLiteral("onboarding-qr"), new OnboardingQRImageProvider(*onboarding_));
    return open(hostAppView(u"OnboardingWindow.qml"),
                {{QStringLiteral("menuBar"), QVariant::fromValue(menuBar_.get())},
                 {QStringLiteral("onboarding"), QVariant::fromValue(onboarding_.get())}});
  }

  QQuickWindow& open(const QUrl& url, const QVariantMap& properties) {
    QQmlComponent component(engine_.get(), url);
    EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
    QObject* object = component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    window_.reset(qobject_cast<QQuickWindow*>(object));
    if (!window_) {
      static QQuickWindow empty;
      return empty;
    }
    tokens_->follow(*window_);
    window_->show();
    world_.settle();
    return *window_;
  }

  QQuickItem* item(const char* objectName) {
    for (auto* found : window_->findChildren<QQuickItem*>(QLatin1String(objectName))) {
      if (found->isVisible()) return found;
    }
    return nullptr;
  }

  QImage grab(const char* screenshotName) {
    world_.settle();
    QImage image = window_->grabWindow();
    QDir().mkpath(QStringLiteral(TESSARAN_SCREENSHOT_DIR));
    image.save(QStringLiteral(TESSARAN_SCREENSHOT_DIR "/") + QLatin1String(screenshotName) + QStringLiteral(".png"));
    return image;
  }

  static QRectF sceneRect(QQuickItem& item) { return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())); }

  // The step's caption at the top-trailing corner, its primary button at the trailing edge.
  void expectCaptionAndPrimary(const std::string& caption) {
    auto* text = item("stepCaption");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString().toStdString(), caption);
    EXPECT_NEAR(sceneRect(*text).right(), 760 - 24, 1);
    EXPECT_NEAR(sceneRect(*text).top(), 24, 1);
    auto* primary = item("primaryButton");
    ASSERT_NE(primary, nullptr);
    EXPECT_NEAR(sceneRect(*primary).right(), 760 - 24, 1);
    EXPECT_GT(sceneRect(*primary).bottom(), 560 - 24 - 60);
  }

  testing::FakeOnboardingWorld world_;
  NullMenuBarActions actions_;
  std::unique_ptr<MenuBarViewModel> menuBar_;
  std::unique_ptr<OnboardingViewModel> onboarding_;
  std::unique_ptr<QQuickWindow> window_;
};

Values::Snapshot screensRunningSnapshot() {
  auto snapshot = testing::onboardingRunningSnapshot("482913");
  snapshot.xcodeInfo = HostXcodeInfo{"/opt/xcode", "16.2"};
  return snapshot;
}

// Each step in every look (a light desktop, the app pinned dark on it, a
// dark desktop): every text reads on the window's pixels, the named ones
// below among them.
TEST_F(OnboardingScreens, EveryStepReadsWellInEveryLook) {
  struct Step {
    const char* progress;
    std::vector<testing::NamedText> texts;
  };
  const Step steps[] = {
      // The step's caption is small (10 px) text of thin digits: it reads at
      // what such text must with the margin an X display's drawing takes.
      {"notStarted",
       {{"Step 1 of 3", testing::kThinCaptionContrast}, {"Set up Tessaran Host", 4.5}, {"Continue", 4.5}, {"Xcode 16.2", 4.5}}},
      {"welcomed", {{"Step 2 of 3", testing::kThinCaptionContrast}, {"Allow Screen Recording", 4.5}}},
      {"screenRecordingRequested", {{"Step 3 of 3", testing::kThinCaptionContrast}, {"Skip for now", 4.5}, {"482913", 4.5}}},
  };
  for (const auto& look : testing::kLooks) {
    for (const auto& step : steps) {
      testing::useLook(look, *tokens_);
      window_.reset();
      onboarding_.reset();
      auto& window = openOnboarding(step.progress, screensRunningSnapshot());
      const std::string name = std::string("onboarding-") + step.progress + "-" + look.name;
      testing::expectReadable(window, grab(name.c_str()), name, step.texts);
    }
  }
}

// What a screen reader finds on each step: every text the owner reads, each
// an object of its own or the name of the control it labels.
TEST_F(OnboardingScreens, EveryTextIsReadByScreenReaders) {
  for (const char* progress : {"notStarted", "welcomed", "screenRecordingRequested"}) {
    window_.reset();
    onboarding_.reset();
    auto& window = openOnboarding(progress, screensRunningSnapshot());
    grab((std::string("onboarding-accessible-") + progress).c_str());
    std::string unread;
    for (const auto& text : testing::textsUnreadByScreenReaders(window)) unread += "[" + text.toStdString() + "] ";
    EXPECT_EQ(unread, "") << progress;
  }
  window_.reset();
}

TEST_F(OnboardingScreens, WelcomeShowsTheLiveLines) {
  world_.simulators = 3;
  auto& window = openOnboarding("notStarted", screensRunningSnapshot());
  EXPECT_EQ(window.width(), 760);
  EXPECT_EQ(window.height(), 560);
  expectCaptionAndPrimary("Step 1 of 3");
  std::vector<std::string> lines;
  // Rows made by a Repeater hang in the visual tree only.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
    if (at->objectName() == QLatin1String("welcomeLine")) lines.push_back(at->property("label").toString().toStdString());
    for (auto* child : at->childItems()) walk(child);
  };
  walk(window.contentItem());
  EXPECT_EQ(lines, (std::vector<std::string>{"Xcode 16.2", "3 simulators ready", "LAN"}));
  grab("onboarding-welcome");
}

TEST_F(OnboardingScreens, ScreenRecordingStatusesAndTheLastResort) {
  auto& window = openOnboarding("welcomed", screensRunningSnapshot());
  expectCaptionAndPrimary("Step 2 of 3");
  EXPECT_EQ(item("screenRecordingStatus")->property("label").toString(), "Waiting for you to open Settings");
  EXPECT_EQ(item("lastResortButton"), nullptr);
  grab("onboarding-screen-recording-waiting");

  onboarding_->pressScreenRecordingPrimary();
  world_.timer->advance(31s);
  auto* lastResort = item("lastResortButton");
  ASSERT_NE(lastResort, nullptr);
  EXPECT_EQ(lastResort->property("text").toString(), "Quit TessaranHost");
  EXPECT_LT(sceneRect(*lastResort).right(), sceneRect(*item("primaryButton")).left());
  expectCaptionAndPrimary("Step 2 of 3");
  EXPECT_EQ(item("screenRecordingStatus")->property("label").toString(), "Watching for the grant\u2026");
  grab("onboarding-screen-recording-last-resort");

  world_.verification = HostPermissionStatus::allowed;
  world_.timer->advance(1s);
  EXPECT_EQ(item("lastResortButton"), nullptr);
  EXPECT_EQ(item("primaryButton")->property("text").toString(), "Continue");
  // Its label centred in the button, as in the other steps, once the step is laid out.
  ASSERT_TRUE(QQuickTest::qWaitForPolish(window_.get(), 20000));
  ASSERT_NE(item("primaryLabel"), nullptr);
  EXPECT_NEAR(sceneRect(*item("primaryLabel")).center().x(), sceneRect(*item("primaryButton")).center().x(), 1);
  (void)window;
  grab("onboarding-screen-recording-granted");
}

TEST_F(OnboardingScreens, PairingWithQRCodeAndAMarkupNameShownLiterally) {
  auto snapshot = screensRunningSnapshot();
  PairedClientSummary ana;
  ana.deviceName = "<b>Ana</b>";
  snapshot.pairedClients = {ana};
  // The renderer the app plugs in: the picture must read back as the link.
  world_.qrRenderer = [](const QString& text) { return qrCodeImage(text.toStdString()); };
  auto& window = openOnboarding("screenRecordingRequested", snapshot);
  expectCaptionAndPrimary("Step 3 of 3");
  EXPECT_EQ(item("pairingCode")->property("text").toString(), "482913");
  auto* status = item("pairingStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->property("label").toString(), "Connected to <b>Ana</b>");
  for (auto* text : status->findChildren<QQuickItem*>()) {
    if (text->property("textFormat").isValid()) {
      EXPECT_EQ(text->property("textFormat").toInt(), 0);  // plain
    }
  }
  auto* qr = item("qrImage");
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(qr->width(), 200);
  EXPECT_EQ(qr->height(), 200);
  const QImage image = grab("onboarding-pairing-qr");
  const auto link = pairingQRCodeURL(snapshot);
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->starts_with("tessaran://pair?payload=")) << *link;
  EXPECT_EQ(testing::decodeQRCodes(image), std::vector<std::string>{*link});
  (void)window;
}

TEST_F(OnboardingScreens, PairingWithoutALinkShowsThePlaceholders) {
  Values::Snapshot snapshot;
  snapshot.pairingCode = "12345";
  openOnboarding("paired", snapshot);
  EXPECT_NE(item("qrPlaceholder"), nullptr);
  EXPECT_EQ(item("qrImage"), nullptr);
  EXPECT_EQ(item("pairingCode")->property("text").toString().toStdString(),
            "\u2014 \u2014 \u2014 \u2014 \u2014 \u2014");
  EXPECT_FALSE(item("primaryButton")->isEnabled());
  grab("onboarding-pairing-placeholder");
}

TEST_F(OnboardingScreens, TheMainWindowShowsTheReengageSheet480Wide) {
  world_.store("complete");
  world_.verification = HostPermissionStatus::allowed;
  ReengageScreenRecordingPresenter presenter(world_.services());
  testing::RecordingWorkspaceActions actions;
  auto* images = new WorkspaceImages;  // the engine owns it
  engine_->addImageProvider(QLatin1String(WorkspaceImages::kProviderID), images);
  WorkspaceViewModel workspace(actions, *images, *world_.defaults, "Build box");
  // The window goes before the model it shows, also when an assertion ends the test early.
  struct CloseWindowFirst {
    decltype(window_)& window;
    ~CloseWindowFirst() { window.reset(); }
  } closeWindowFirst{window_};
  auto& window = open(hostAppView(u"HostWorkspaceShell.qml"),
                      {{QStringLiteral("menuBar"), QVariant::fromValue(menuBar_.get())},
                       {QStringLiteral("workspace"), QVariant::fromValue(&workspace)},
                       {QStringLiteral("reengage"), QVariant::fromValue(&presenter)}});
  world_.verification = HostPermissionStatus::notAllowed;
  world_.timer->advance(1s);
  ASSERT_TRUE(presenter.isPresenting());
  auto* sheet = item("reengageSheetContent");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->width(), 480);
  grab("main-window-reengage-sheet");
  (void)window;
}

}  // namespace
}  // namespace tessaran
