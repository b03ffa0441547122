#include <gtest/gtest.h>

#include <QAction>
#include <QActionEvent>
#include <QImage>
#include <QPixmap>
#include <map>

#include "design_system/qml/app_tokens.h"
#include "desktop_looks.h"
#include "host_app/ui/change_signals.h"
#include "design_system/qml/symbol_image_provider.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/host_tray.h"
#include "host_app/ui/menu_bar_rules.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "offscreen_application.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;

// Only the number of clients matters to these tests, so the summaries are left value-initialised.
std::vector<PairedClientSummary> clients(std::size_t count) { return std::vector<PairedClientSummary>(count); }

// A running server gives scheme, port and device count, with the singular for exactly one device.
// A failed one gives only its message: two devices and "disk full" read "Error: disk full", with
// no count, and an empty message still keeps the "Error: " prefix.
TEST(MenuBarRules, StatusLineAndColour) {
  struct Case {
    Values::ServerState state;
    std::size_t devices;
    std::string line;
    ColorRole color;
  };
  const Case cases[] = {
      {Values::Running{4280, Values::ServerTransport::https}, 3, "HTTPS :4280 \u00b7 3 devices", ColorRole::success},
      {Values::Running{80, Values::ServerTransport::http}, 1, "HTTP :80 \u00b7 1 device", ColorRole::success},
      {Values::Failed{"disk full"}, 2, "Error: disk full", ColorRole::danger},
      {Values::Failed{""}, 0, "Error: ", ColorRole::danger},
      {Values::Starting{}, 0, "Starting\u2026 \u00b7 0 devices", ColorRole::warning},
      {Values::Idle{}, 2, "Idle \u00b7 2 devices", ColorRole::warning},
  };
  for (const auto& c : cases) {
    Values::Snapshot snapshot;
    snapshot.serverState = c.state;
    snapshot.pairedClients = clients(c.devices);
    EXPECT_EQ(menuBarStatusLine(snapshot), c.line);
    // The colour is asked of the server state alone, so the number of devices cannot affect it;
    // the line is printed on failure to tell which case broke.
    EXPECT_EQ(menuBarStatusColor(snapshot.serverState), c.color) << c.line;
  }
}

// Only the exact string "complete" leads to the main window. Another case of the same word, an
// unfinished step, an unknown word, a value that is no string and no value at all each lead back
// to onboarding.
TEST(MenuBarRules, StoredProgressChoosesTheWindow) {
  struct Case {
    std::optional<DefaultsValue> stored;
    InitialDestination destination;
    std::string_view setupWindow;
  };
  const Case cases[] = {
      {std::nullopt, InitialDestination::onboarding, "onboarding"},
      {std::string("complete"), InitialDestination::workspace, "main"},
      {std::string("Complete"), InitialDestination::onboarding, "onboarding"},
      {std::string("paired"), InitialDestination::onboarding, "onboarding"},
      {std::string("bogus"), InitialDestination::onboarding, "onboarding"},
      {true, InitialDestination::onboarding, "onboarding"},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, so a value set by one case cannot decide the next.
    InMemoryUserDefaults defaults;
    defaults.set(c.stored, kOnboardingProgressKey);
    EXPECT_EQ(storedInitialDestination(defaults), c.destination);
    EXPECT_EQ(setupWindowID(defaults), c.setupWindow);
  }
}

// Records what the view model asks of the runtime and changes nothing in return: no command here
// publishes a new snapshot, so a test sees the model's state move only when it sets one itself.
class RecordingActions final : public MenuBarActions {
 public:
  void setPairingEnabled(bool enabled) override { pairing.push_back(enabled); }
  void regeneratePairingCode() override { ++regenerations; }
  // Calls back before returning, so a test can check the clipboard and the message on the line
  // after copyDiagnostics.
  void diagnosticsReport(std::function<void(std::string)> done) override { done("report text"); }
  // The id arrives as a view, so it is copied into a string that outlives the call.
  void openWindow(std::string_view id) override { opened.emplace_back(id); }
  void copyToClipboard(const std::string& text) override { clipboard = text; }
  void quit() override { ++quits; }

  std::vector<bool> pairing;
  int regenerations = 0;
  std::vector<std::string> opened;
  // Empty until the first copy, which lets a test tell "never copied" from "copied an empty text".
  std::optional<std::string> clipboard;
  int quits = 0;
};

Values::Snapshot pairableSnapshot() {
  Values::Snapshot snapshot;
  snapshot.serverState = Values::Running{4280, Values::ServerTransport::https};
  snapshot.pairingCode = "123456";
  snapshot.hostDisplayName = "Lab";
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  return snapshot;
}

TEST(MenuBarViewModel, CopiesOnlyAnExistingLinkAndKeepsTheLastMessage) {
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  // Pairing off: no link, so nothing is copied and no message appears.
  auto snapshot = pairableSnapshot();
  snapshot.pairingEnabled = false;
  model.setSnapshot(snapshot);
  EXPECT_FALSE(model.hasConnectLink());
  EXPECT_FALSE(model.showsPairingCode());
  model.copyConnectURL();
  EXPECT_EQ(actions.clipboard, std::nullopt);
  EXPECT_TRUE(model.copyMessage().isEmpty());

  model.setSnapshot(pairableSnapshot());
  // Diagnostics are copied first so that the later link copy has an earlier message to replace.
  model.copyDiagnostics();
  EXPECT_EQ(actions.clipboard, "report text");
  EXPECT_EQ(model.copyMessage(), "Diagnostics copied.");
  model.copyConnectURL();
  EXPECT_EQ(actions.clipboard, "https://192.168.1.20:4280/pair?code=123456&name=Lab");
  EXPECT_EQ(model.copyMessage(), "Connect URL copied.");
  // A new snapshot does not clear the message.
  model.setSnapshot(pairableSnapshot());
  EXPECT_EQ(model.copyMessage(), "Connect URL copied.");
}

TEST(MenuBarViewModel, SignalsOnlyTheGroupsThatChanged) {
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  auto snapshot = pairableSnapshot();
  model.setSnapshot(snapshot);
  // The steps run on one model and one snapshot, so their order matters. A new code touches both
  // the pairing group and the link, because the link carries the code. The second copy is silent
  // since the message already reads the same, and the unchanged icon must come before another one
  // is stored.
  testing::expectChangeSignals(model, {
      {"the same snapshot again", [&] { model.setSnapshot(snapshot); }, {}},
      {"a new pairing code",
       [&] {
         snapshot.pairingCode = "654321";
         model.setSnapshot(snapshot);
       },
       {"connectLinkChanged", "pairingChanged"}},
      {"the link copied", [&] { model.copyConnectURL(); }, {"copyMessageChanged"}},
      {"the link copied again", [&] { model.copyConnectURL(); }, {}},
      {"the stored icon unchanged", [&] { model.storedSettingsChanged(); }, {}},
      {"another icon stored",
       [&] {
         defaults.set(std::string("monochrome"), HostAppearancePreferences::kMenuBarIconKey);
         model.storedSettingsChanged();
       },
       {"menuBarSymbolChanged"}},
  });
}

TEST(MenuBarViewModel, CommandsGoToTheRuntimeAndTheStoredProgressPicksTheWindow) {
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  model.setSnapshot(pairableSnapshot());
  // The recording actions only note the request. As no snapshot follows, the model must go on
  // reporting pairing as on.
  model.setPairingEnabled(false);
  // The switch follows the runtime, not the click.
  EXPECT_TRUE(model.pairingEnabled());
  EXPECT_EQ(actions.pairing, std::vector<bool>{false});
  model.regeneratePairingCode();
  EXPECT_EQ(actions.regenerations, 1);
  // Opened once with nothing stored and once after "complete" is stored, on the same model: the
  // progress has to be read at each call, not kept from construction.
  model.openSetupWindow();
  defaults.set(std::string("complete"), kOnboardingProgressKey);
  model.openSetupWindow();
  EXPECT_EQ(actions.opened, (std::vector<std::string>{"onboarding", "main"}));
  model.quit();
  EXPECT_EQ(actions.quits, 1);
}

// No snapshot is set here, so these are the values the menu shows before the runtime has published
// anything.
TEST(MenuBarViewModel, InitialSnapshotIsIdleWithPairingOn) {
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  MenuBarViewModel model(actions, defaults);
  EXPECT_EQ(model.statusLine(), QString::fromUtf8("Idle \u00b7 0 devices"));
  EXPECT_EQ(model.statusRole(), "warning");
  EXPECT_TRUE(model.pairingEnabled());
  EXPECT_FALSE(model.showsPairingCode());
}

// The choice is matched exactly, and whatever is not recognised falls back to the phone symbol: no
// value, "Display" with a capital, or a number.
TEST(MenuBarRules, StoredIconChoiceGivesTheSymbol) {
  const std::pair<std::optional<DefaultsValue>, std::string_view> cases[] = {
      {std::nullopt, "iphone.gen3"},
      {std::string("phone"), "iphone.gen3"},
      {std::string("display"), "display"},
      {std::string("monochrome"), "circle.dotted"},
      {std::string("Display"), "iphone.gen3"},
      {std::int64_t{2}, "iphone.gen3"},
  };
  for (const auto& [stored, symbol] : cases) {
    InMemoryUserDefaults defaults;
    defaults.set(stored, HostAppearancePreferences::kMenuBarIconKey);
    EXPECT_EQ(menuBarSymbol(defaults), symbol);
  }
}

TEST(MenuBarViewModel, StoredIconChoiceIsReadAgainWhenSettingsChange) {
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  // Stored before the model is built, so the first check shows that construction reads the choice
  // without being told of a change.
  defaults.set(std::string("display"), HostAppearancePreferences::kMenuBarIconKey);
  MenuBarViewModel model(actions, defaults);
  EXPECT_EQ(model.menuBarSymbol(), "display");
  int changes = 0;
  QObject::connect(&model, &MenuBarViewModel::menuBarSymbolChanged, [&] { ++changes; });
  model.storedSettingsChanged();
  EXPECT_EQ(changes, 0) << "nothing changed, nothing to tell";
  defaults.set(std::string("monochrome"), HostAppearancePreferences::kMenuBarIconKey);
  model.storedSettingsChanged();
  EXPECT_EQ(model.menuBarSymbol(), "circle.dotted");
  EXPECT_EQ(changes, 1);
}

// What a reader sees of a menu item's text. Qt's own menu: "&&" is "&", any
// other "&" marks the mnemonic. Over dbusmenu: Qt sends the first "&" that is
// not the last character as "_", and the tray host shows "__" as "_" and
// hides any other "_".
QString shownInQtMenu(const QString& text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Steps over a marker and keeps the character after it, so "a&&b" gives "a&b" and "&x" gives
    // "x". An "&" in last place has nothing to mark and stays, as in "x&".
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}
QString shownOverDBusMenu(const QString& text) {
  QString wire = text;
  const auto first = wire.indexOf(QLatin1Char('&'));
  // Only the first "&" is looked at, so a text with "&&" goes out as "_&" and reads as "&", while
  // a lone "&" at the end is sent unchanged.
  if (first >= 0 && first != wire.size() - 1) wire[first] = QLatin1Char('_');
  QString shown;
  for (qsizetype i = 0; i < wire.size(); ++i) {
    if (wire[i] != QLatin1Char('_')) {
      shown += wire[i];
    } else if (i + 1 < wire.size() && wire[i + 1] == QLatin1Char('_')) {
      // A pair yields one underscore and both characters are consumed. A single one falls through
      // and adds nothing, so an unescaped "Ana_s" would read "Anas".
      shown += QLatin1Char('_');
      ++i;
    }
  }
  return shown;
}

// Each text is escaped for one kind of menu and then read back by the matching function above; the
// result must equal the original. The second argument picks the escaping, true for dbusmenu. The
// texts put "&" and "_" alone, doubled, first, last and side by side, where the two readings
// differ.
TEST(HostTray, OutsideTextsReadLiterallyInEitherMenu) {
  const char* texts[] = {
      "https://192.168.1.20:4280/pair?code=092415&name=vm&fp=ab:cd",
      "Error: a && b & c",
      "&",
      "&&",
      "x&",
      "&x",
      "_",
      "Ana_s phone",
      "__init__ & co_",
      "_&_",
      "",
      "Idle \u00b7 0 devices",
  };
  for (const char* raw : texts) {
    const QString text = QString::fromUtf8(raw);
    EXPECT_EQ(shownInQtMenu(HostTray::literalMenuText(text, false)), text) << raw;
    EXPECT_EQ(shownOverDBusMenu(HostTray::literalMenuText(text, true)), text) << raw;
  }
}

// A tray over a model with recorded actions and stored settings of its own.
class HostTrayTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture is constructed, so the application already exists when the
  // members below create the menu and the icon.
  static void SetUpTestSuite() {
    testing::useOffscreenApplication();
    initDesktopResources();
  }

  // Members are constructed in this order and destroyed in reverse. The actions, settings and
  // tokens must stay declared before the model and the tray that are given them.
  RecordingActions actions;
  InMemoryUserDefaults defaults;
  AppTokens tokens;
  MenuBarViewModel model{actions, defaults};
  HostTray tray{model, tokens, {}};
};

// Counts what a menu hears of its items: each of these is what a tray host
// is told of (a dbusmenu LayoutUpdated, a redraw of Qt's own menu).
class MenuEvents : public QObject {
 public:
  // Counting begins here, so whatever the menu did earlier is left out. Qt drops the filter by
  // itself when this object is destroyed.
  explicit MenuEvents(QMenu& menu) { menu.installEventFilter(this); }
  int added = 0;
  int removed = 0;
  int changed = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ActionAdded) ++added;
    if (event->type() == QEvent::ActionRemoved) ++removed;
    if (event->type() == QEvent::ActionChanged) ++changed;
    // Lets every event through, so the menu behaves as it would without the counter.
    return false;
  }
};

// The texts of the items the menu shows, separators as "-".
std::vector<std::string> shownItems(QMenu& menu) {
  std::vector<std::string> items;
  for (QAction* action : menu.actions()) {
    // Hidden items are skipped, so a position in the result is not the position in menu.actions()
    // once something is hidden.
    if (!action->isVisible()) continue;
    items.push_back(action->isSeparator() ? "-" : shownInQtMenu(action->text()).toStdString());
  }
  return items;
}

TEST_F(HostTrayTest, TheMenuIsUpdatedInPlaceAndOnlyWhereItChanged) {
  QMenu& menu = tray.menu();
  model.setSnapshot(pairableSnapshot());
  // Keeps the action pointers, hidden ones included, to compare with at the end: equal lists mean
  // the same objects in the same order.
  const QList<QAction*> items = menu.actions();
  const std::string link = "https://192.168.1.20:4280/pair?code=123456&name=Lab";
  EXPECT_EQ(shownItems(menu),
            (std::vector<std::string>{"HTTPS :4280 \u00b7 0 devices", link, "-", "Allow new pairing", "123456",
                                      "Regenerate pairing code", "-", "Open Setup", "Show QR", "Copy Connect URL",
                                      "Copy Diagnostics", "-", "Quit Tessaran Host"}));

  // Installed after the first snapshot, so filling the menu is not counted.
  MenuEvents events(menu);
  // The runtime publishes the same state again (it does, every second): nothing to tell.
  model.setSnapshot(pairableSnapshot());
  model.setSnapshot(pairableSnapshot());
  EXPECT_EQ(events.added + events.removed + events.changed, 0);

  // One device more: the status line alone changes.
  auto snapshot = pairableSnapshot();
  snapshot.pairedClients.resize(1);
  model.setSnapshot(snapshot);
  EXPECT_EQ(events.changed, 1);
  EXPECT_EQ(shownItems(menu).front(), "HTTPS :4280 \u00b7 1 device");

  // Pairing off: the link, the code and its button go, and the copy button is
  // disabled; they are hidden, not removed, so every item keeps its place and id.
  snapshot.pairingEnabled = false;
  model.setSnapshot(snapshot);
  EXPECT_EQ(shownItems(menu), (std::vector<std::string>{"HTTPS :4280 \u00b7 1 device", "-", "Allow new pairing",
                                                         "-", "Open Setup", "Show QR", "Copy Connect URL",
                                                         "Copy Diagnostics", "-", "Quit Tessaran Host"}));
  model.copyDiagnostics();
  // Position 8 is the place right after "Copy Diagnostics" while the link, the code and its button
  // are hidden. The message takes it by becoming visible, since no item may be added during this
  // test.
  EXPECT_EQ(shownItems(menu).at(8), "Diagnostics copied.");
  snapshot.pairingEnabled = true;
  model.setSnapshot(snapshot);
  EXPECT_EQ(shownItems(menu).at(1), link);
  EXPECT_EQ(menu.actions(), items);
  EXPECT_EQ(events.added + events.removed, 0);
}

// The icon needs no icon theme: the app's own symbol, and the stored choice
// takes effect at once.
TEST_F(HostTrayTest, TheIconIsTheStoredChoiceDrawnWithoutAnIconTheme) {
  // Fetches the icon anew at each call and converts it to one pixel format, so that two pictures
  // can be compared pixel by pixel.
  auto picture = [&] { return tray.icon().icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32); };
  ASSERT_FALSE(tray.icon().icon().isNull());
  const QImage phone = picture();
  ASSERT_FALSE(phone.isNull());
  // Drawn, not blank.
  bool opaque = false;
  for (int y = 0; y < phone.height() && !opaque; ++y) {
    for (int x = 0; x < phone.width() && !opaque; ++x) opaque = qAlpha(phone.pixel(x, y)) > 0;
  }
  EXPECT_TRUE(opaque) << "an empty picture";

  defaults.set(std::string("display"), HostAppearancePreferences::kMenuBarIconKey);
  model.storedSettingsChanged();
  const QImage display = picture();
  EXPECT_NE(display, phone);
  defaults.set(std::string("monochrome"), HostAppearancePreferences::kMenuBarIconKey);
  model.storedSettingsChanged();
  const QImage monochrome = picture();
  EXPECT_NE(monochrome, phone);
  EXPECT_NE(monochrome, display);
  defaults.set(std::string("bogus"), HostAppearancePreferences::kMenuBarIconKey);
  model.storedSettingsChanged();
  // An unknown choice must give the very picture drawn when nothing was stored.
  EXPECT_EQ(picture(), phone);
}

// "Monochrome" is drawn in the panel's foreground (the desktop's window text,
// light on a dark desktop), whatever theme the app's windows take; the other
// two in the accent colour.
TEST_F(HostTrayTest, TheMonochromeIconTakesThePanelsForeground) {
  // The colour of the icon's solid pixels.
  auto ink = [&] {
    const QImage image = tray.icon().icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        // Counts only fully opaque pixels, because blended edges would add shades that are not the
        // ink itself.
        if (qAlpha(image.pixel(x, y)) == 255) ++counts[image.pixel(x, y)];
      }
    }
    // Zero is fully transparent and so is never counted above. Looking it up adds an entry with
    // count 0, which any solid colour beats; adding to a std::map leaves the running loop valid.
    QRgb most = 0;
    for (const auto& [colour, count] : counts) {
      if (count > counts[most]) most = colour;
    }
    return QColor::fromRgb(most);
  };
  // Read once, before the loop changes theme and palette, so both accent cases are held to this
  // one value.
  const QColor accent = tokens.color(QStringLiteral("accent"));
  struct Case {
    const char* choice;
    bool darkDesktop;
    const char* theme;
    QColor expected;
  };
  const QColor lightPanelText = testing::lightDesktopPalette().color(QPalette::WindowText);
  const QColor darkPanelText = testing::kdeDarkDesktopPalette().color(QPalette::WindowText);
  // Makes sure the dark palette's text really is light (lightness runs to 255); otherwise the dark
  // cases could pass without telling the two desktops apart.
  ASSERT_GT(darkPanelText.lightness(), 200);
  const Case cases[] = {
      {"monochrome", false, "system", lightPanelText}, {"monochrome", true, "system", darkPanelText},
      {"monochrome", true, "light", darkPanelText},    {"monochrome", false, "dark", lightPanelText},
      {"phone", true, "system", accent},               {"display", false, "system", accent},
  };
  for (const auto& c : cases) {
    // Palette, theme and choice are all in place before the model is told, so the icon checked
    // below reflects this case and not the one before.
    QGuiApplication::setPalette(c.darkDesktop ? testing::kdeDarkDesktopPalette() : testing::lightDesktopPalette());
    tokens.setTheme(QString::fromLatin1(c.theme));
    defaults.set(std::string(c.choice), HostAppearancePreferences::kMenuBarIconKey);
    model.storedSettingsChanged();
    // Compares the colours as "#rrggbb" names, which leaves alpha out and makes a failure
    // readable.
    EXPECT_EQ(ink().name(), c.expected.name()) << c.choice << (c.darkDesktop ? " on a dark desktop " : " ") << c.theme;
  }
  // The palette belongs to the whole process, so the light one is put back for the tests that run
  // after this.
  QGuiApplication::setPalette(testing::lightDesktopPalette());
}

}  // namespace
}  // namespace tessaran
