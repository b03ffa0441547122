// The QML components and the tray popup, drawn offscreen by the software
// renderer. The checks are what the picture must show (sizes, sampled
// colours, literal markup), not golden images; each picture is also saved
// under build/screenshots/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTextStream>
#include <memory>

#include "design_system/qml/app_tokens.h"
#include "qml_screen_test.h"
#include "qml_warnings.h"
#include "text_contrast.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "host_app/ui/null_menu_bar_actions.h"
#include "accessible_tree.h"
#include "keyboard_walk.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;

class QmlComponents : public testing::QmlScreenTest {
 protected:
  void TearDown() override {
    window_.reset();
    engine_.reset();
  }

  // The tray's popup as the app shows it (a view of its own) over `model`,
  // given a running server with a pairing code and a copied link.
  std::unique_ptr<QQuickView> showTrayPopup(MenuBarViewModel& model) {
    Values::Snapshot snapshot;
    snapshot.serverState = Values::Running{4280, Values::ServerTransport::https};
    snapshot.pairingCode = "482913";
    snapshot.hostDisplayName = "Lab";
    snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
    model.setSnapshot(snapshot);
    model.copyConnectURL();
    auto view = std::make_unique<QQuickView>(engine_.get(), nullptr);
    tokens_->follow(*view);
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)}});
    view->setSource(hostAppView(u"HostMenuBarView.qml"));
    EXPECT_EQ(view->status(), QQuickView::Ready);
    view->show();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return view;
  }

  // A window holding `body` (QML items) on a plain background.
  QQuickWindow& show(const QString& body, const QVariantMap& properties = {}, int width = 400, int height = 400) {
    const QString source =
        QStringLiteral(
            "import QtQuick\nimport QtQuick.Window\nimport QtQuick.Controls\n"
            "import Tessaran.DesignSystem\n"
            "Window { id: testWindow; property var model: null; width: %1; height: %2; color: \"white\"\n%3\n}\n")
            .arg(width)
            .arg(height)
            .arg(body);
    QQmlComponent component(engine_.get());
    component.setData(source.toUtf8(), QUrl(QStringLiteral("qrc:/test/Subject.qml")));
    QObject* object = component.createWithInitialProperties(properties);
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    window_.reset(qobject_cast<QQuickWindow*>(object));
    if (!window_) {
      static QQuickWindow empty;
      return empty;
    }
    window_->show();
    QCoreApplication::processEvents();
    return *window_;
  }

  QQuickItem* item(const char* objectName) {
    return window_ ? window_->findChild<QQuickItem*>(QLatin1String(objectName)) : nullptr;
  }

  QImage grab(const QString& screenshotName) {
    QCoreApplication::processEvents();
    QImage image = window_->grabWindow();
    QDir().mkpath(QStringLiteral(TESSARAN_SCREENSHOT_DIR));
    image.save(QStringLiteral(TESSARAN_SCREENSHOT_DIR "/") + screenshotName + QStringLiteral(".png"));
    return image;
  }

  static QColor centreColour(const QImage& image, QQuickItem& item) {
    const QPointF centre = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
    const qreal ratio = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(centre.x() * ratio), static_cast<int>(centre.y() * ratio));
  }

  static void expectColour(const QColor& actual, const Rgba& expected, const std::string& what) {
    EXPECT_NEAR(actual.redF(), expected.red, 0.02) << what;
    EXPECT_NEAR(actual.greenF(), expected.green, 0.02) << what;
    EXPECT_NEAR(actual.blueF(), expected.blue, 0.02) << what;
  }

  std::unique_ptr<QQuickWindow> window_;
};

// Every text item showing markup-looking text draws it as plain text: it
// never renders the markup or loads the images it names.
void expectPlainTextEverywhere(QObject& root) {
  int checked = 0;
  for (auto* child : root.findChildren<QQuickItem*>()) {
    const QVariant format = child->property("textFormat");
    if (!format.isValid() || !child->property("text").toString().contains(QLatin1Char('<'))) continue;
    ++checked;
    EXPECT_EQ(format.toInt(), 0) << child->metaObject()->className() << " "
                                 << child->property("text").toString().toStdString();
  }
  EXPECT_GT(checked, 0) << "no markup-looking text to check";
}

TEST_F(QmlComponents, TrayPopupShowsEachServerStateInItsColour) {
  NullMenuBarActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  show(QStringLiteral("Loader { id: popup; Component.onCompleted: popup.setSource(\"qrc:/qt/qml/Tessaran/HostApp/HostMenuBarView.qml\", "
                      "{ model: testWindow.model }) }"),
       {{QStringLiteral("model"), QVariant::fromValue(&model)}}, 420, 560);
  ASSERT_TRUE(window_);
  struct Case {
    const char* name;
    Values::ServerState state;
    ColorRole colour;
  };
  const std::string markup = "<b>disk</b> <img src=\"file:///nonexistent.png\"> &amp; full";
  const Case cases[] = {
      {"running", Values::Running{4280, Values::ServerTransport::https}, ColorRole::success},
      {"failed", Values::Failed{markup}, ColorRole::danger},
      {"starting", Values::Starting{}, ColorRole::warning},
      {"idle", Values::Idle{}, ColorRole::warning},
  };
  for (const auto& c : cases) {
    Values::Snapshot snapshot;
    snapshot.serverState = c.state;
    snapshot.pairingCode = "123456";
    snapshot.hostDisplayName = "Lab";
    snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
    model.setSnapshot(snapshot);
    model.copyConnectURL();
    const QImage image = grab(QStringLiteral("tray-popup-") + QLatin1String(c.name));
    auto* dot = item("statusDot");
    ASSERT_NE(dot, nullptr);
    expectColour(centreColour(image, *dot), colorOf(c.colour, tokens_->colors()), c.name);
    if (std::holds_alternative<Values::Failed>(c.state)) {
      expectPlainTextEverywhere(*window_);
      auto* line = item("statusLine");
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->property("text").toString().toStdString(), "Error: " + markup);
    }
  }
  EXPECT_GE(item("popupRoot")->width(), 260);
  window_.reset();
}

// The tray's popup as the app shows it (a view of its own) in every look:
// its title, status, code, link and every action row read on its pixels.
TEST_F(QmlComponents, TrayPopupReadsWellInEveryLook) {
  NullMenuBarActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  auto view = showTrayPopup(model);
  ASSERT_EQ(view->status(), QQuickView::Ready);
  const std::vector<testing::NamedText> named = {
      {"Tessaran Host", 4.5},      {"482913", 4.5},           {"Allow new pairing", 4.5}, {"Open Setup", 4.5},
      {"Show QR", 4.5},            {"Copy Connect URL", 4.5}, {"Copy Diagnostics", 4.5}, {"Quit Tessaran Host", 4.5},
      {"Pairing", 4.5},
  };
  for (const auto& look : testing::kLooks) {
    testing::useLook(look, *tokens_);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QImage image = view->grabWindow();
    const QString picture = QStringLiteral("tray-popup-") + QLatin1String(look.name);
    QDir().mkpath(QStringLiteral(TESSARAN_SCREENSHOT_DIR));
    image.save(QStringLiteral(TESSARAN_SCREENSHOT_DIR "/") + picture + QStringLiteral(".png"));
    testing::expectReadable(*view, image, picture.toStdString(), named);
    // The status line and the link are read too (their texts carry the state).
    for (const char* name : {"statusLine", "connectLink"}) {
      auto* text = view->findChild<QQuickItem*>(QLatin1String(name));
      ASSERT_NE(text, nullptr) << name;
      auto measured = testing::measureText(*text, image);
      ASSERT_TRUE(measured.has_value()) << name;
      EXPECT_GE(measured->ratio, 4.5) << picture.toStdString() << " " << name;
    }
  }
}

// What a screen reader finds in the tray's popup: every text the owner
// reads, each an object of its own or the name of the control it labels.
TEST_F(QmlComponents, TrayPopupIsReadByScreenReaders) {
  NullMenuBarActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  auto view = showTrayPopup(model);
  ASSERT_EQ(view->status(), QQuickView::Ready);
  std::string unread;
  for (const auto& text : testing::textsUnreadByScreenReaders(*view)) unread += "[" + text.toStdString() + "] ";
  EXPECT_EQ(unread, "");
  view.reset();
}

// The app's own controls show the keyboard's focus: their edge changes by at
// least 3 : 1 when Tab reaches them, in every look (the style draws no focus
// on tabs, only a 1-pixel line round a switch's handle, and an accent ring on
// the accent fill did not show).
TEST_F(QmlComponents, OwnControlsShowTheKeyboardFocus) {
  struct Case {
    const char* name;
    const char* control;
  };
  const Case cases[] = {
      {"prominent button", "ProminentButton { objectName: \"subject\"; text: \"Continue\"; width: 160 }"},
      {"tab", "TabBar { AppTabButton { text: \"All\" } AppTabButton { objectName: \"subject\"; text: \"LAN\" } }"},
      {"segment", "Row { SegmentButton { text: \"None\"; checked: true } SegmentButton { objectName: \"subject\"; text: \"Custom\" } }"},
      // The style rings only the switch's handle, by one pixel.
      {"switch", "AppSwitch { objectName: \"subject\"; text: \"Enable Tailscale Serve\" }"},
      {"link", "AppLink { objectName: \"subject\"; text: \"Get a Cloudflare TURN token\" }"},
  };
  for (const auto& c : cases) {
    QQuickWindow& window = show(QStringLiteral(
        "Rectangle { anchors.fill: parent; color: AppTokens.color(\"windowBackground\") }\n"
        "Button { objectName: \"before\"; text: \"Back\"; x: 20; y: 20 }\n"
        "Item { x: 20; y: 80; width: 300; height: 60\n%1 }\n").arg(QLatin1String(c.control)));
    tokens_->follow(window);
    auto* before = item("before");
    auto* subject = item("subject");
    ASSERT_TRUE(before && subject) << c.name;
    for (const auto& look : testing::kLooks) {
      testing::useLook(look, *tokens_);
      const QString picture = QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')) +
                              QLatin1Char('-') + QLatin1String(look.name);
      before->forceActiveFocus(Qt::TabFocusReason);
      const QImage resting = grab(picture);
      subject->forceActiveFocus(Qt::TabFocusReason);
      ASSERT_TRUE(subject->property("visualFocus").toBool()) << c.name << " " << look.name;
      const QImage focused = grab(picture + QStringLiteral("-focused"));
      // One pixel inside the left edge, halfway down, where the corners do not reach.
      const QPointF edge = subject->mapToScene(QPointF(1, subject->height() / 2));
      const qreal ratio = focused.devicePixelRatio();
      const QPoint pixel(static_cast<int>(edge.x() * ratio), static_cast<int>(edge.y() * ratio));
      EXPECT_GE(testing::contrastRatio(resting.pixelColor(pixel), focused.pixelColor(pixel)), 3.0)
          << c.name << " " << look.name;
    }
  }
}

// Tab into a scrolling column taller than its window: each control the focus
// reaches scrolls into view, going down and coming back up.
TEST_F(QmlComponents, FocusRevealKeepsTheFocusedControlInView) {
  QString buttons;
  for (int i = 0; i < 12; ++i) buttons += QStringLiteral("Button { text: \"Row %1\"; height: 60; width: 200 }\n").arg(i);
  QQuickWindow& window = show(QStringLiteral(
      "ScrollView { id: scroll; objectName: \"scroll\"; anchors.fill: parent; contentWidth: availableWidth\n"
      "  readonly property FocusReveal reveal: FocusReveal {\n"
      "    flickable: scroll.contentItem as Flickable }\n"
      "  Column { spacing: 10\n%1  }\n}\n").arg(buttons), {}, 300, 240);
  QCoreApplication::processEvents();
  auto* scroll = item("scroll");
  ASSERT_NE(scroll, nullptr);
  auto* view = scroll->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(view, nullptr);
  std::vector<QString> hidden;
  std::vector<QString> reached;
  for (int press = 0; press < 12; ++press) {
    testing::pressKey(window, Qt::Key_Tab);
    reached.push_back(testing::focusedName(window));
    if (!testing::focusInSight(window)) hidden.push_back(reached.back());
  }
  EXPECT_EQ(reached.back(), QStringLiteral("Row 11"));
  EXPECT_GT(view->property("contentY").toDouble(), 500);
  for (int press = 0; press < 11; ++press) {
    testing::pressKey(window, Qt::Key_Tab, Qt::ShiftModifier);
    if (!testing::focusInSight(window)) hidden.push_back(testing::focusedName(window));
  }
  EXPECT_EQ(testing::focusedName(window), QStringLiteral("Row 0"));
  EXPECT_DOUBLE_EQ(view->property("contentY").toDouble(), 0);
  EXPECT_TRUE(hidden.empty()) << hidden.size() << " stops out of view, the first " << hidden.front().toStdString();
}

TEST_F(QmlComponents, EveryComponentBuilds) {
  QFile qmldir(QStringLiteral(":/qt/qml/Tessaran/DesignSystem/qmldir"));
  ASSERT_TRUE(qmldir.open(QIODevice::ReadOnly));
  QTextStream lines(&qmldir);
  int built = 0;
  while (!lines.atEnd()) {
    const QString line = lines.readLine();
    const auto parts = line.split(QLatin1Char(' '));
    if (parts.size() != 3 || parts[0] == QLatin1String("module")) continue;
    show(parts[0] + QStringLiteral(" { objectName: \"subject\" }"));
    // Not every component is an item (FocusReveal draws nothing).
    EXPECT_NE(window_ ? window_->findChild<QObject*>(QStringLiteral("subject")) : nullptr, nullptr)
        << parts[0].toStdString();
    ++built;
  }
  EXPECT_GE(built, 30);
}

TEST_F(QmlComponents, FixedSizes) {
  show(QStringLiteral(
           "GlassControlButton { objectName: \"button\"; title: \"Mute\"; systemImage: \"power\" }\n"
           "ReengageScreenRecordingSheet { objectName: \"sheet\"; y: 60 }\n"
           "VideoTile { objectName: \"tile\"; x: 200; name: \"<i>iPhone 15</i>\"; status: \"streaming\" }\n"
           "ContentCard { objectName: \"elevated\"; cardStyle: \"elevated\"; y: 300; Item { width: 50; height: 20 } }\n"
           "ContentCard { objectName: \"flat\"; cardStyle: \"flat\"; y: 300; x: 120; Item { width: 50; height: 20 } "
           "}\n"),
       {}, 600, 700);
  auto* button = item("button");
  auto* sheet = item("sheet");
  auto* tile = item("tile");
  ASSERT_TRUE(button && sheet && tile);
  EXPECT_GE(button->width(), 44);
  EXPECT_GE(button->height(), 44);
  EXPECT_EQ(sheet->width(), 480);
  auto* explanation = sheet->findChild<QQuickItem*>(QStringLiteral("explanation"));
  ASSERT_NE(explanation, nullptr);
  EXPECT_FALSE(explanation->property("truncated").toBool());
  EXPECT_GT(explanation->property("lineCount").toInt(), 1);
  EXPECT_DOUBLE_EQ(tile->width() / tile->height(), 0.5625);
  EXPECT_EQ(item("elevated")->width(), item("flat")->width());
  EXPECT_EQ(item("elevated")->height(), item("flat")->height());
  expectPlainTextEverywhere(*window_);
  grab(QStringLiteral("components-sizes"));
}

// emptySafeAreaBar(edge:): at the edge asked for, centred, drawing nothing,
// with the default spacing kept clear between it and the content.
TEST_F(QmlComponents, EmptySafeAreaBarSitsAtItsEdgeAndDrawsNothing) {
  show(QStringLiteral("Item { width: 300; height: 200\n"
                      "  EmptySafeAreaBar { objectName: \"top\" }\n"
                      "  EmptySafeAreaBar { objectName: \"bottom\"; edge: Qt.BottomEdge } }"));
  auto* top = item("top");
  auto* bottom = item("bottom");
  ASSERT_TRUE(top && bottom);
  EXPECT_EQ(top->y(), 0);
  EXPECT_EQ(bottom->y(), 200);
  for (auto* bar : {top, bottom}) {
    EXPECT_EQ(bar->x() + bar->width() / 2, 150);
    EXPECT_EQ(bar->height(), 0);
    EXPECT_EQ(bar->property("inset").toReal(), 8);
    EXPECT_TRUE(bar->childItems().isEmpty());
  }
}

// A link too long for its row is cut in the middle by the font's metrics:
// its start and its end show, and a cut text cannot be selected.
TEST_F(QmlComponents, MiddleElidedTextCutsTheMiddleOnlyWhenItMustAndMeasuresIt) {
  const QString link = QStringLiteral("https://192.168.100.200:4280/pair?code=482913&name=Build%20box&fp=abcdef0123456789");
  show(QStringLiteral("MiddleElidedText { objectName: \"narrow\"; width: 160; fullText: model }\n"
                      "MiddleElidedText { objectName: \"wide\"; y: 40; width: 900; fullText: model }"),
       {{QStringLiteral("model"), link}}, 1000, 100);
  auto* narrow = item("narrow");
  auto* wide = item("wide");
  ASSERT_TRUE(narrow && wide);
  const QString cut = narrow->property("text").toString();
  const qsizetype mark = cut.indexOf(QChar(0x2026));
  ASSERT_GT(mark, 0) << cut.toStdString();
  EXPECT_LT(mark, cut.size() - 1) << cut.toStdString();
  EXPECT_TRUE(link.startsWith(cut.left(mark)));
  EXPECT_TRUE(link.endsWith(cut.mid(mark + 1)));
  EXPECT_LE(narrow->property("contentWidth").toReal(), 160);
  EXPECT_FALSE(narrow->property("selectByMouse").toBool());
  EXPECT_EQ(wide->property("text").toString(), link);
  EXPECT_TRUE(wide->property("selectByMouse").toBool());
}

TEST_F(QmlComponents, CheckingRowFollowsIncreasedContrast) {
  show(
      QStringLiteral("OnboardingStatusRow { objectName: \"row\"; width: 300; label: \"Checking <b>Xcode</b>\"; "
                     "tone: \"checking\" }"));
  auto* dot = item("rowDot");
  ASSERT_NE(dot, nullptr);
  expectColour(centreColour(grab(QStringLiteral("status-row-checking")), *dot), AppPalette::amber(false), "normal");
  tokens_->setIncreasedContrast(true);
  expectColour(centreColour(grab(QStringLiteral("status-row-checking-contrast")), *dot), AppPalette::amber(true),
               "increased contrast");
}

// The suite fails a test on any QML warning; this shows that the guard sees
// the warnings a window prints while it loads, and what it counts as QML's.
TEST_F(QmlComponents, QmlWarningsPrintedWhileAWindowLoadsAreCaught) {
  testing::ExpectedQmlWarnings expected;
  show(QStringLiteral("Item { objectName: \"subject\"; width: noSuchName.width; "
                      "Component.onCompleted: console.warn(\"told\") }"));
  ASSERT_NE(item("subject"), nullptr);
  const QString all = expected.messages().join(QLatin1Char('\n'));
  EXPECT_TRUE(all.contains(QStringLiteral("noSuchName is not defined"))) << all.toStdString();
  EXPECT_TRUE(all.contains(QStringLiteral("told"))) << all.toStdString();

  struct Case {
    QtMsgType type;
    const char* category;
    const char* message;
    bool qml;
  };
  const Case cases[] = {
      {QtWarningMsg, "default", "qrc:/ui/X.qml:3:5: Unable to assign [undefined] to QString", true},
      {QtCriticalMsg, "default", "file:///a/B.qml:1: TypeError: Cannot read property 'x' of null", true},
      {QtWarningMsg, "qml", "console.warn text", true},
      {QtWarningMsg, "js", "a script's warning", true},
      {QtWarningMsg, "qt.qml.typeresolution", "a type did not resolve", true},
      {QtDebugMsg, "qml", "console.log text", false},
      {QtInfoMsg, "qml", "console.info text", false},
      {QtWarningMsg, "qt.qpa.xcb", "a platform warning", false},
      {QtWarningMsg, nullptr, "a warning without a file", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(testing::isQmlWarning(c.type, c.category, QString::fromUtf8(c.message)), c.qml) << c.message;
}

}  // namespace
}  // namespace tessaran
