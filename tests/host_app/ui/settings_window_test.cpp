// The settings window drawn offscreen by the software renderer, every tab
// and the states that change its look. The checks are what each picture must
// show (content size, masked secrets, colours, whole footers), not golden
// images; each picture is also saved under build/screenshots/.
#include <gtest/gtest.h>

#include <QDir>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "design_system/qml/app_tokens.h"
#include "qml_screen_test.h"
#include "accessible_tree.h"
#include "keyboard_walk.h"
#include "text_contrast.h"
#include "host_app/host_runtime_health.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/settings_models.h"
#include "settings_fake_world.h"

namespace tessaran {
namespace {

constexpr const char* kWindowToken = "cf-token-SECRET-42";

class SettingsWindow : public testing::QmlScreenTest, public testing::FakeSettingsWorld {
 protected:
  void SetUp() override {
    QmlScreenTest::SetUp();
    models_ = std::make_unique<SettingsModels>(environment());
    installSettingsModels(*engine_, *models_);
  }

  void TearDown() override {
    window_.reset();
    engine_->collectGarbage();
    engine_.reset();
    runMain();
    background_.clear();
  }

  QQuickWindow& open() {
    QQmlComponent component(engine_.get(), hostAppView(u"HostSettingsView.qml"));
    QObject* object = component.create();
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    window_.reset(qobject_cast<QQuickWindow*>(object));
    if (!window_) throw std::runtime_error("the settings window did not build");
    tokens_->follow(*window_);
    window_->show();
    settle();
    return *window_;
  }

  void settle() {
    runMain();
    QCoreApplication::processEvents();
    runMain();
  }

  void showTab(const char* section) {
    auto* tab = item((std::string("tab-") + section).c_str());
    ASSERT_NE(tab, nullptr) << section;
    QMetaObject::invokeMethod(tab, "clicked");
    settle();
  }

  // Items by name through the visual tree (tabs and popups are not QObject children of the window).
  std::vector<QQuickItem*> items(const QString& objectName) {
    std::vector<QQuickItem*> found;
    QQuickItem* root = window_->contentItem();
    while (root->parentItem() != nullptr) root = root->parentItem();
    std::vector<QQuickItem*> pending{root};
    while (!pending.empty()) {
      QQuickItem* next = pending.back();
      pending.pop_back();
      if (next->objectName() == objectName) found.push_back(next);
      for (auto* child : next->childItems()) pending.push_back(child);
    }
    return found;
  }
  QQuickItem* item(const char* objectName) {
    auto found = items(QLatin1String(objectName));
    return found.empty() ? nullptr : found.front();
  }

  template <class Model>
  Model* modelOf(const char* objectName) {
    auto* holder = item(objectName);
    return holder ? qobject_cast<Model*>(holder->property("model").value<QObject*>()) : nullptr;
  }

  QImage grab(const QString& name) {
    settle();
    QImage image = window_->grabWindow();
    QDir().mkpath(QStringLiteral(TESSARAN_SCREENSHOT_DIR));
    image.save(QStringLiteral(TESSARAN_SCREENSHOT_DIR "/settings-") + name + QStringLiteral(".png"));
    return image;
  }

  // The frame every tab shares, and footers shown whole: none cut short,
  // and each within the part of the pane that scrolls into view.
  void expectFrame(const std::string& what) {
    auto* content = item("settingsContent");
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->width(), 600) << what;
    EXPECT_EQ(content->height(), 500) << what;
    int footers = 0;
    for (auto* text : items(QStringLiteral("sectionFooter"))) {
      if (!text->isVisible()) continue;
      ++footers;
      const std::string footer = what + ": " + text->property("text").toString().toStdString();
      EXPECT_FALSE(text->property("truncated").toBool()) << footer;
      EXPECT_GE(text->height() + 0.5, text->property("contentHeight").toReal()) << footer;
      QQuickItem* pane = text->parentItem();
      while (pane != nullptr && !pane->inherits("QQuickFlickable")) pane = pane->parentItem();
      ASSERT_NE(pane, nullptr) << footer;
      const qreal bottom = text->mapToItem(pane->property("contentItem").value<QQuickItem*>(), QPointF(0, text->height())).y();
      EXPECT_LE(bottom, pane->property("contentHeight").toReal() + 0.5) << footer << ": below where the pane scrolls to";
    }
    EXPECT_GT(footers, 0) << what;
    expectWholeOrScrollBar(what, grab(QStringLiteral("frame")));
  }

  // The pane at the window's own size, scrolled to its top as it opens:
  // either it shows all it holds, or its scroll bar shows, at rest, that more
  // lies below, its handle at 3 : 1 on what is beside it. (A footer cut at
  // the pane's edge with nothing to say the pane scrolled passed a test that
  // only asked whether the footer could be scrolled to.)
  void expectWholeOrScrollBar(const std::string& what, const QImage& image) {
    QQuickItem* view = nullptr;
    for (auto* each : items(QStringLiteral("settingsPane"))) {
      for (auto* flickable : each->findChildren<QQuickItem*>()) {
        if (flickable->inherits("QQuickFlickable") && flickable->isVisible()) {
          view = flickable;
          break;
        }
      }
    }
    ASSERT_NE(view, nullptr) << what;
    const qreal top = view->property("contentY").toReal() - view->property("originY").toReal();
    ASSERT_NEAR(top, 0, 0.5) << what << ": the pane opens at its top";
    const bool more = view->property("contentHeight").toReal() > view->height() + 0.5;
    QQuickItem* bar = nullptr;
    for (QQuickItem* above = view->parentItem(); above != nullptr && bar == nullptr; above = above->parentItem()) {
      for (auto* child : above->childItems()) {
        if (child->inherits("QQuickScrollBar") && child->property("orientation").toInt() == Qt::Vertical) bar = child;
      }
    }
    auto* handle = bar != nullptr ? bar->property("contentItem").value<QQuickItem*>() : nullptr;
    const bool shown = bar != nullptr && bar->isVisible() && handle != nullptr && handle->isVisible() &&
                       testing::fullyOpaque(*handle) && handle->height() > 0;
    if (!more) {
      EXPECT_FALSE(shown) << what << ": a scroll bar on a pane that shows all it holds";
      return;
    }
    ASSERT_TRUE(shown) << what << ": " << view->property("contentHeight").toReal() << " px in a pane of "
                       << view->height() << " px, and no scroll bar shows";
    const qreal ratio = image.devicePixelRatio();
    const QRectF handleBox = handle->mapRectToScene(QRectF(0, 0, handle->width(), handle->height()));
    const QRect handlePixels = QRectF(handleBox.topLeft() * ratio, handleBox.size() * ratio).toAlignedRect() & image.rect();
    // Beside the handle: the bar's padding to its left, as tall as the handle.
    const QRect besidePixels = QRect(handlePixels.left() - 2, handlePixels.top(), 2, handlePixels.height()) & image.rect();
    ASSERT_FALSE(handlePixels.isEmpty() || besidePixels.isEmpty()) << what;
    const QColor drawn = QColor::fromRgb(testing::mostCommonColour(image, handlePixels));
    const QColor beside = QColor::fromRgb(testing::mostCommonColour(image, besidePixels));
    EXPECT_GE(testing::contrastRatio(drawn, beside), 3.0)
        << what << ": the scroll bar's handle " << drawn.name().toStdString() << " on " << beside.name().toStdString();
  }

  // Text in a coloured role is drawn in its ink (the role's hue as text that reads).
  void expectTextColour(QQuickItem* text, const char* role, const std::string& what) {
    ASSERT_NE(text, nullptr) << what;
    EXPECT_EQ(text->property("color").value<QColor>().name(), tokens_->ink(QString::fromLatin1(role)).name()) << what;
  }

  std::unique_ptr<SettingsModels> models_;
  std::unique_ptr<QQuickWindow> window_;
};

// Every tab in every look (a light desktop, the app pinned dark on it, a
// dark desktop): every text reads on the window's pixels, body text at 4.5 : 1
// and badges at 3 : 1, the named ones below among them (the selected tab's
// label, the pickers' values, switch and radio labels, footers).
TEST_F(SettingsWindow, EveryTabReadsWellInEveryLook) {
  polled_ = HostPermissionStatus::allowed;
  verifiedAnswer_ = HostPermissionStatus::allowed;
  // Credentials on file: "Test & Save", a prominent button, is enabled.
  store_->save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "key-1", .cloudflareAPIToken = kWindowToken});
  open();
  struct Tab {
    const char* section;
    const char* provider;  // the ICE section's provider, on the Network tab
    std::vector<testing::NamedText> texts;
    // A chosen segment and an unchosen one beside it, by object name.
    const char* chosen = nullptr;
    const char* other = nullptr;
  };
  const Tab tabs[] = {
      {"general", "",
       {{"General", 4.5}, {"Launch at Login", 4.5}, {"Match System", 4.5}, {"Phone", 4.5}, {"Menu Bar Only", 4.5},
        {"Compact", 4.5}, {"Comfortable", 4.5}, {"Keep Tessaran Host available from the menu bar after you sign in.", 4.5}},
       // "Comfortable", the default density, is the chosen one of the two.
       "density-comfortable", "density-compact"},
      {"permissions", "", {{"Permissions", 4.5}, {"Allowed", 3.0}, {"Copy support diagnostics", 4.5}}},
      {"network", "none", {{"Network", 4.5}, {"Enable Tailscale Serve", 4.5}, {"Open Network Settings…", 4.5}}},
      {"network", "cloudflare", {{"Test & Save", 4.5}, {"Get a Cloudflare TURN token", 4.5}},
       "provider-cloudflare", "provider-none"},
      {"network", "custom", {{"Add server", 4.5}, {"Custom", 4.5}}},
      // The label drawn in the danger's ink on the button's shaded face.
      {"developer", "", {{"Developer", 4.5}, {"Show onboarding again", 4.5}, {"Reset to factory defaults", 4.5}}},
  };
  for (const auto& look : testing::kLooks) {
    testing::useLook(look, *tokens_);
    for (const auto& tab : tabs) {
      showTab(tab.section);
      if (*tab.provider != '\0') {
        auto* provider = item((std::string("provider-") + tab.provider).c_str());
        ASSERT_NE(provider, nullptr) << tab.provider;
        QMetaObject::invokeMethod(provider, "clicked");
      }
      drain();
      const QString picture = QString::fromLatin1(tab.section) +
                              (*tab.provider != '\0' && std::string_view(tab.provider) != "none"
                                   ? QStringLiteral("-") + QLatin1String(tab.provider)
                                   : QString()) +
                              QStringLiteral("-") + QLatin1String(look.name);
      const QImage image = grab(picture);
      testing::expectReadable(*window_, image, "settings-" + picture.toStdString(), tab.texts);
      expectWholeOrScrollBar(picture.toStdString(), image);
      // The chosen tab, and the chosen segment, stand out from the others at 3 : 1.
      auto* chosenTab = item((std::string("tab-") + tab.section).c_str());
      auto* otherTab = item(std::string_view(tab.section) == "general" ? "tab-developer" : "tab-general");
      ASSERT_TRUE(chosenTab && otherTab) << tab.section;
      EXPECT_GE(testing::selectionContrast(*chosenTab, *otherTab, image), 3.0)
          << picture.toStdString() << ": the chosen tab";
      if (tab.chosen != nullptr) {
        auto* chosen = item(tab.chosen);
        auto* other = item(tab.other);
        ASSERT_TRUE(chosen && other) << tab.chosen;
        EXPECT_TRUE(chosen->property("checked").toBool()) << tab.chosen;
        EXPECT_GE(testing::selectionContrast(*chosen, *other, image), 3.0) << picture.toStdString() << ": " << tab.chosen;
      }
    }
  }
}

TEST_F(SettingsWindow, EveryTabKeepsTheFrameAndTheTabsFollowTheChannel) {
  open();
  for (const char* section : {"general", "permissions", "network", "developer"}) {
    showTab(section);
    drain();
    expectFrame(section);
    grab(QString::fromLatin1(section));
  }
  // Network at its tallest, with Cloudflare's credentials: taller than the window.
  showTab("network");
  auto* ice = modelOf<ICESettingsViewModel>("iceSection");
  ASSERT_NE(ice, nullptr);
  ice->setProvider("cloudflare");
  settle();
  ASSERT_TRUE(item("cloudflareTokenLink") != nullptr && item("cloudflareTokenLink")->isVisible());
  grab(QStringLiteral("network-cloudflare"));
  expectFrame("network with Cloudflare");
  showTab("developer");
  EXPECT_EQ(readWindowState(folder_.path() / "window-state.json", kSettingsSelectionKey), "developer");
  window_.reset();

  channel_ = BuildEnvironment::appStore;
  open();
  EXPECT_NE(item("tab-network"), nullptr);
  EXPECT_EQ(item("tab-developer"), nullptr);
  // The stored "developer" shows the first tab's pane and stays stored.
  EXPECT_NE(item("generalPane"), nullptr);
  EXPECT_EQ(readWindowState(folder_.path() / "window-state.json", kSettingsSelectionKey), "developer");
}

// The health lines that send the owner to the ICE settings name the way
// there as the window shows it: a tab by its title, then a section by its
// header.
TEST_F(SettingsWindow, TheICEHealthLinesNameThePlaceAsTheWindowShowsIt) {
  open();
  for (const auto& urls : {std::vector<std::string>{}, std::vector<std::string>{"stun:stun.example.net"}}) {
    const std::string detail = HostRuntimeHealth::iceRelayHealthCheck(urls, false).detail;
    SCOPED_TRACE(detail);
    const std::string_view settings = "Settings → ";
    const auto start = detail.find(settings);
    ASSERT_NE(start, std::string::npos);
    // The place runs to the end of the sentence or to the words after it.
    std::string place = detail.substr(start + settings.size());
    place = place.substr(0, std::min(place.find(" for "), place.rfind('.')));
    const std::string_view arrow = " → ";
    const auto split = place.find(arrow);
    ASSERT_NE(split, std::string::npos) << place;
    const QString tabTitle = QString::fromStdString(place.substr(0, split));
    const QString header = QString::fromStdString(place.substr(split + arrow.size()));

    // A visible item under `root` (itself included) that shows `text`.
    const auto shows = [](QQuickItem* root, const QString& text) {
      std::vector<QQuickItem*> pending{root};
      while (!pending.empty()) {
        QQuickItem* next = pending.back();
        pending.pop_back();
        if (next->isVisible() && next->property("text").toString() == text) return true;
        for (auto* child : next->childItems()) pending.push_back(child);
      }
      return false;
    };
    QQuickItem* tab = nullptr;
    for (const char* section : {"general", "permissions", "network", "developer"}) {
      auto* each = item((std::string("tab-") + section).c_str());
      if (each != nullptr && shows(each, tabTitle)) tab = each;
    }
    ASSERT_NE(tab, nullptr) << "no tab titled " << tabTitle.toStdString();
    QMetaObject::invokeMethod(tab, "clicked");
    settle();
    auto* pane = item("settingsPane");
    ASSERT_NE(pane, nullptr);
    const bool shown = shows(pane, header);
    EXPECT_TRUE(shown) << "no section headed " << header.toStdString() << " on " << tabTitle.toStdString();
  }
}

TEST_F(SettingsWindow, ICEStatesMaskSecretsAndColourTheStatusLine) {
  store_->save({.provider = HostICEProvider::cloudflare, .cloudflareTokenId = "key-1", .cloudflareAPIToken = kWindowToken});
  open();
  showTab("network");
  auto* ice = modelOf<ICESettingsViewModel>("iceSection");
  ASSERT_NE(ice, nullptr);
  settle();
  auto* field = item("apiToken");
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->isVisible());
  EXPECT_FALSE(field->property("displayText").toString().contains(QStringLiteral("SECRET")));
  EXPECT_EQ(field->property("displayText").toString().size(), QString::fromLatin1(kWindowToken).size());
  grab(QStringLiteral("ice-cloudflare"));

  mock_.script({401, R"({"errors":[{"code":10000,"message":"Authentication error"}]})"});
  ice->testAndSave();
  settle();
  EXPECT_EQ(item("testAndSave")->property("text").toString(), QStringLiteral("Testing\u2026"));
  grab(QStringLiteral("ice-testing"));
  step();
  settle();
  expectTextColour(item("statusText"), "danger", "test failure");
  expectFrame("ice error");
  grab(QStringLiteral("ice-error"));

  ice->setProvider("custom");
  ice->addServer();
  ice->editServer(0, "url", "turn:turn.example.com:3478");
  ice->editServer(0, "credential", "custom-SECRET");
  ice->addServer();
  ice->save();
  settle();
  for (auto* credential : items(QStringLiteral("serverCredential"))) {
    EXPECT_FALSE(credential->property("displayText").toString().contains(QStringLiteral("SECRET")));
  }
  expectTextColour(item("statusText"), "success", "saved");
  // The trash symbol keeps its own size in the button that stretches it: crisp, not a blur.
  for (auto* icon : items(QStringLiteral("removeServerIcon"))) {
    EXPECT_EQ(icon->property("paintedWidth").toReal(), 14);
    EXPECT_EQ(icon->property("paintedHeight").toReal(), 14);
  }
  EXPECT_EQ(items(QStringLiteral("removeServerIcon")).size(), 2u);
  expectFrame("ice custom");
  grab(QStringLiteral("ice-custom"));

  ice->setProvider("none");
  settle();
  EXPECT_EQ(item("statusText")->isVisible(), false);
  grab(QStringLiteral("ice-none"));
}

// What a screen reader is told of the ICE section's text fields: each named
// by its label, its placeholder as the description, a secret as a password
// field (whose characters are never read out).
TEST_F(SettingsWindow, TextFieldsAreNamedAndSecretsArePasswordFields) {
  QAccessible::setActive(true);
  open();
  showTab("network");
  auto* ice = modelOf<ICESettingsViewModel>("iceSection");
  ASSERT_NE(ice, nullptr);
  struct Field {
    QString name;
    QString description;
    bool secret;
    bool operator==(const Field&) const = default;
  };
  auto fields = [&] {
    settle();
    // As a reader that connects now: controls made since hear of it too.
    QAccessible::setActive(true);
    std::vector<Field> found;
    for (const auto& node : testing::textFields(*window_)) found.push_back({node.name, node.description, node.passwordEdit});
    return found;
  };
  auto describe = [](const std::vector<Field>& found) {
    std::string text;
    for (const auto& field : found) {
      text += "[" + field.name.toStdString() + " (" + field.description.toStdString() + ")" +
              (field.secret ? " secret" : "") + "] ";
    }
    return text;
  };
  ice->setProvider("cloudflare");
  std::vector<Field> expected{{"Turn token ID", "Turn token ID", false}, {"API token", "API token (Bearer)", true}};
  EXPECT_EQ(fields(), expected) << describe(fields());
  ice->setProvider("custom");
  ice->addServer();
  expected = {{"Server URL", "URL (e.g. turn:turn.example.com:3478)", false},
              {"Username", "Username (optional)", false},
              {"Credential", "Credential (optional)", true}};
  EXPECT_EQ(fields(), expected) << describe(fields());
  window_.reset();
  QAccessible::setActive(false);
}

// What a screen reader finds on every tab: every text the owner reads, each
// an object of its own or the name of the control it labels.
TEST_F(SettingsWindow, EveryTextIsReadByScreenReaders) {
  polled_ = HostPermissionStatus::allowed;
  verifiedAnswer_ = HostPermissionStatus::allowed;
  open();
  struct Tab {
    const char* section;
    const char* provider;
  };
  for (const Tab tab : {Tab{"general", ""}, Tab{"permissions", ""}, Tab{"network", "none"}, Tab{"network", "cloudflare"},
                        Tab{"network", "custom"}, Tab{"developer", ""}}) {
    showTab(tab.section);
    if (*tab.provider != '\0') {
      auto* ice = modelOf<ICESettingsViewModel>("iceSection");
      ASSERT_NE(ice, nullptr);
      ice->setProvider(tab.provider);
      if (std::string_view(tab.provider) == "custom") ice->addServer();
    }
    drain();
    grab(QStringLiteral("accessible"));
    std::string unread;
    for (const auto& text : testing::textsUnreadByScreenReaders(*window_)) unread += "[" + text.toStdString() + "] ";
    EXPECT_EQ(unread, "") << tab.section << " " << tab.provider;
  }
  window_.reset();
}

// What a screen reader is told of the choices and the structure of each
// tab: the shown tab selected (not a ticked check box), a picker's shown
// choice as its value and text, each segment a radio button of its named
// group with the chosen one checked and selected, and the section titles
// headings a reader moves between.
TEST_F(SettingsWindow, ChoicesAndHeadingsAreToldToScreenReaders) {
  open();
  struct Node {
    std::string name;
    std::string role;
    std::string state;  // "selected", "checked", or both
    std::string value;  // a picker's value and text
    bool operator==(const Node&) const = default;
  };
  auto roleName = [](QAccessible::Role role) -> std::string {
    switch (role) {
      case QAccessible::PageTab: return "tab";
      case QAccessible::RadioButton: return "radio";
      case QAccessible::CheckBox: return "check box";
      case QAccessible::ComboBox: return "combo box";
      case QAccessible::Heading: return "heading";
      case QAccessible::Grouping: return "group";
      default: return std::to_string(static_cast<int>(role));
    }
  };
  // The tabs, pickers, segments (under their group's name), and headings
  // the window shows, in reading order, as a reader that connects now (and
  // leaves again: Qt Quick 6.4's checkable controls made while one is
  // connected leak their first accessible property).
  auto read = [&] {
    settle();
    testing::activateAccessibility();
    const auto tree = testing::accessibleTree(*window_);
    testing::activateAccessibility(false);
    std::vector<Node> found;
    for (const auto& node : tree) {
      auto* item = qobject_cast<QQuickItem*>(node.object);
      if (item == nullptr || !item->isVisible()) continue;
      const std::string role = roleName(node.role);
      if (role != "tab" && role != "radio" && role != "combo box" && role != "heading" &&
          role != "group") {
        continue;
      }
      std::string state = std::string(node.state.selected ? "selected" : "") +
                          (node.state.checked ? (node.state.selected ? " checked" : "checked") : "");
      std::string value = node.value.toStdString();
      if (role == "combo box" && node.text.value_or(QString()) != node.value) value += " (text: " + node.text.value_or(QStringLiteral("none")).toStdString() + ")";
      found.push_back({node.name.toStdString(), role, state, value});
    }
    return found;
  };
  auto describe = [](const std::vector<Node>& nodes) {
    std::string text;
    for (const auto& node : nodes) text += "[" + node.role + " " + node.name + " " + node.state + " " + node.value + "] ";
    return text;
  };
  const std::vector<Node> tabs{{"General", "tab", "selected", ""},
                               {"Permissions", "tab", "", ""},
                               {"Network", "tab", "", ""},
                               {"Developer", "tab", "", ""}};
  auto withTabs = [&](std::vector<Node> pane, const char* shown) {
    std::vector<Node> all = tabs;
    for (auto& tab : all) tab.state = tab.name == shown ? "selected" : "";
    all.insert(all.end(), pane.begin(), pane.end());
    return all;
  };
  std::vector<Node> expected = withTabs({{"Startup", "heading", "", ""},
                                         {"Appearance", "heading", "", ""},
                                         {"Theme", "combo box", "", "Match System"},
                                         {"Menu bar icon", "combo box", "", "Phone"},
                                         {"Workspace", "heading", "", ""},
                                         {"Simulator tile density", "group", "", ""},
                                         {"Compact", "radio", "", ""},
                                         {"Comfortable", "radio", "selected checked", ""},
                                         {"Visibility", "heading", "", ""},
                                         {"Menu Bar Only", "radio", "selected checked", ""},
                                         {"Dock and Menu Bar", "radio", "", ""}},
                                        "General");
  EXPECT_EQ(read(), expected) << describe(read());

  // A choice made anew moves the selection and the value.
  auto* general = modelOf<GeneralSettingsViewModel>("generalPane");
  ASSERT_NE(general, nullptr);
  general->setTheme("dark");
  general->setTileDensity("compact");
  expected[6].value = "Dark";
  expected[10].state = "selected checked";
  expected[11].state = "";
  EXPECT_EQ(read(), expected) << describe(read());
  general->setTheme("system");
  general->setTileDensity("comfortable");

  showTab("network");
  auto* ice = modelOf<ICESettingsViewModel>("iceSection");
  ASSERT_NE(ice, nullptr);
  ice->setProvider("cloudflare");
  expected = withTabs({{"Tailscale", "heading", "", ""},
                       {"ICE / TURN", "heading", "", ""},
                       {"Provider", "group", "", ""},
                       {"None", "radio", "", ""},
                       {"Cloudflare", "radio", "selected checked", ""},
                       {"Custom", "radio", "", ""},
                       {"Cloudflare credentials", "heading", "", ""},
                       {"Diagnostics", "heading", "", ""}},
                      "Network");
  EXPECT_EQ(read(), expected) << describe(read());
}

// Settings by keyboard alone: from a tab, Tab reaches the tabs after it,
// then every control of the pane in reading order, and comes round to the
// first tab; Space on a tab shows its pane.
TEST_F(SettingsWindow, TheKeyboardReachesEveryControlInReadingOrder) {
  polled_ = HostPermissionStatus::allowed;
  verifiedAnswer_ = HostPermissionStatus::allowed;
  QAccessible::setActive(true);
  open();
  window_->requestActivate();
  settle();
  struct Pane {
    const char* section;
    std::vector<QString> order;
    const char* provider = "";  // the ICE section's provider, on the Network tab
  };
  const Pane panes[] = {
      {"general",
       {"Permissions", "Network", "Developer", "Launch at Login", "Theme", "Menu bar icon", "Compact", "Comfortable",
        "Show device names on tiles", "Menu Bar Only", "Dock and Menu Bar", "General"}},
      {"permissions", {"Network", "Developer", "Open Settings", "Copy", "General", "Permissions"}},
      {"network",
       {"Developer", "Enable Tailscale Serve", "Decrease", "Increase", "None", "Cloudflare", "Custom", "Save",
        "Open Network Settings\u2026", "General", "Permissions", "Network"}},
      // Cloudflare's link is a Tab stop of its own, named as it reads ("Test &
      // Save" waits for credentials: disabled, no stop).
      {"network",
       {"Developer", "Enable Tailscale Serve", "Decrease", "Increase", "None", "Cloudflare", "Custom", "Turn token ID",
        "API token", "Decrease", "Increase", "Get a Cloudflare TURN token", "Open Network Settings\u2026",
        "General", "Permissions", "Network"},
       "cloudflare"},
      {"developer",
       {"Show onboarding again", "Reset to factory defaults", "General", "Permissions", "Network", "Developer"}},
  };
  for (const auto& pane : panes) {
    auto* tab = item((std::string("tab-") + pane.section).c_str());
    ASSERT_NE(tab, nullptr) << pane.section;
    tab->forceActiveFocus(Qt::TabFocusReason);
    // Space on the focused tab shows its pane.
    testing::pressKey(*window_, Qt::Key_Space);
    drain();
    settle();
    EXPECT_NE(item((std::string(pane.section) + "Pane").c_str()), nullptr) << pane.section;
    if (*pane.provider != '\0') {
      auto* ice = modelOf<ICESettingsViewModel>("iceSection");
      ASSERT_NE(ice, nullptr);
      ice->setProvider(pane.provider);
      settle();
      tab->forceActiveFocus(Qt::TabFocusReason);
    }
    QAccessible::setActive(true);
    const auto order = testing::tabOrder(*window_);
    std::string shown;
    for (const auto& name : order) shown += "[" + name.toStdString() + "] ";
    EXPECT_EQ(order, pane.order) << pane.section << ": " << shown;
    std::string hidden;
    for (const auto& name : testing::tabStopsOutOfSight(*window_)) hidden += "[" + name.toStdString() + "] ";
    EXPECT_EQ(hidden, "") << pane.section << ": Tab stops that did not scroll into view";
    // Each stop ringed as the app rings its controls ("Open Network
    // Settings…" had the style's 1-pixel line at 2.9 : 1 on its card).
    std::string unringed;
    for (const auto& name : testing::tabStopsWithoutRing(*window_)) unringed += "[" + name.toStdString() + "] ";
    EXPECT_EQ(unringed, "") << pane.section << ": Tab stops without the app's focus ring";
    // Each control's section comes into view whole, the footer that explains
    // it included, where the pane has the room.
    std::string footers;
    testing::walkTabStops(*window_, 60, [&] {
      // Judged once the layout the focus's move set off has settled, as the
      // owner sees it.
      settle();
      for (QQuickItem* above = window_->activeFocusItem(); above != nullptr; above = above->parentItem()) {
        QQuickItem* footer = nullptr;
        for (auto* child : above->childItems()) {
          if (child->objectName() == QLatin1String("sectionFooter") && child->isVisible()) footer = child;
        }
        if (footer == nullptr) continue;
        QQuickItem* view = above->parentItem();
        while (view != nullptr && !view->inherits("QQuickFlickable")) view = view->parentItem();
        if (view != nullptr && above->height() + 12 <= view->height() && !testing::inSight(*window_, *footer)) {
          footers += "[" + testing::focusedName(*window_).toStdString() + "] ";
        }
        break;
      }
    });
    EXPECT_EQ(footers, "") << pane.section << ": Tab stops whose section's footer stayed out of view";
  }
  window_.reset();
  QAccessible::setActive(false);
}

TEST_F(SettingsWindow, PermissionStatusesAndActions) {
  struct Row {
    const char* name;
    HostPermissionStatus verified;
    const char* badge;
    bool repairs;
  } rows[] = {
      {"allowed", HostPermissionStatus::allowed, "Allowed", false},
      {"blocked", HostPermissionStatus::notAllowed, "Blocked", true},
  };
  for (const auto& row : rows) {
    verifiedAnswer_ = row.verified;
    polled_ = row.verified == HostPermissionStatus::allowed ? HostPermissionStatus::notAllowed : HostPermissionStatus::allowed;
    open();
    showTab("permissions");
    drain();
    EXPECT_EQ(item("screenRecordingBadge")->property("text").toString(), QString::fromLatin1(row.badge)) << row.name;
    EXPECT_EQ(item("quitAndReopen")->isVisible(), row.repairs) << row.name;
    EXPECT_EQ(item("openSettings")->isVisible(), row.repairs) << row.name;
    expectFrame(row.name);
    grab(QStringLiteral("permissions-") + QString::fromLatin1(row.name));
    window_.reset();
  }
  open();
  showTab("permissions");
  drain();
  auto* permissions = modelOf<PermissionsSettingsViewModel>("permissionsPane");
  ASSERT_NE(permissions, nullptr);
  permissions->copyDiagnostics();
  settle();
  EXPECT_EQ(item("permissionsMessage")->property("text").toString(), QStringLiteral("Diagnostics copied."));
  expectFrame("permissions message");
  grab(QStringLiteral("permissions-message"));
}

TEST_F(SettingsWindow, LoginFailureAndResetAlert) {
  open();
  auto* general = modelOf<GeneralSettingsViewModel>("generalPane");
  ASSERT_NE(general, nullptr);
  loginFailure_ = "could not write the autostart entry";
  general->setLaunchAtLogin(true);
  drain();
  settle();
  expectTextColour(item("startupFailure"), "danger", "login failure");
  EXPECT_TRUE(item("launchAtLogin")->property("checked").toBool());
  EXPECT_TRUE(item("launchAtLogin")->isEnabled());
  EXPECT_EQ(item("startupFailure")->property("text").toString(), QStringLiteral("could not write the autostart entry"));
  expectFrame("login failure");
  grab(QStringLiteral("general-login-failure"));

  showTab("developer");
  auto* developer = item("developerPane");
  ASSERT_NE(developer, nullptr);
  auto* alert = developer->property("resetConfirmation").value<QObject*>();
  ASSERT_NE(alert, nullptr);
  QMetaObject::invokeMethod(alert, "open");
  settle();
  EXPECT_TRUE(alert->property("visible").toBool());
  expectFrame("reset alert");
  grab(QStringLiteral("developer-reset-alert"));
}

}  // namespace
}  // namespace tessaran
