// The settings panes without a display: the rules as tables, the view
// models driven through a hand-run worker so every background step and every
// queued result happens exactly when the test says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <deque>
#include <functional>

#include "host_app/host_app_preferences.h"
#include "host_app/host_background_launch.h"
#include "host_app/host_login_item.h"
#include "host_app/settings_defaults.h"
#include "host_app/ui/change_signals.h"
#include "host_app/ui/settings_rules.h"
#include "host_app/ui/settings_view_models.h"
#include "platform/defaults/user_defaults.h"
#include "platform/files/private_files.h"
#include "settings_fake_world.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace tessaran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Rules -----------------------------------------------------------------

TEST(SettingsRules, StoredSectionsAndVisibleTabs) {
  // Matching is exact and case-sensitive. "network" and the older-looking key "iceServers" both
  // give the network section, while "Network" and "ICESERVERS" match nothing and fall back to
  // general. Unknown text is therefore an ordinary input here and not an error.
  struct Row {
    std::string stored;
    SettingsSection section;
  } rows[] = {
      {"general", SettingsSection::general},       {"permissions", SettingsSection::permissions},
      {"network", SettingsSection::network},       {"developer", SettingsSection::developer},
      {"iceServers", SettingsSection::network},    {"ICESERVERS", SettingsSection::general},
      {"startup", SettingsSection::general},       {"appearance", SettingsSection::general},
      {"", SettingsSection::general},              {"Network", SettingsSection::general},
  };
  // A failed EXPECT lets the loop go on, so the stored text is streamed to tell which row broke.
  for (const auto& row : rows) EXPECT_EQ(settingsSectionFromStored(row.stored), row.section) << row.stored;
  // ElementsAre checks the order as well as the members. The order matters because the window's
  // current index counts positions in this list.
  EXPECT_THAT(visibleSettingsSections(BuildEnvironment::appStore),
              ElementsAre(SettingsSection::general, SettingsSection::permissions, SettingsSection::network));
  EXPECT_EQ(visibleSettingsSections(BuildEnvironment::testFlight).size(), 4u);
  EXPECT_EQ(settingsSectionSymbol(SettingsSection::permissions), "lock.shield");
}

// Cases for the line under the startup toggle. A message held by a ready state wins over the
// status text, as "hello" does over notFound. The disabled status warns only while the toggle is
// on, since off and disabled agree with each other, but a needed approval is shown with the toggle
// off too. A failed state still shows its status caption here, and "boom" is left out.
TEST(SettingsRules, StartupCaption) {
  using State = HostStartupState;
  struct Row {
    const char* name;
    State state;
    std::optional<std::string> caption;
  } rows[] = {
      {"loading", State{}, std::nullopt},
      {"ready with message", State::ready(false, LoginItemStatus::notFound, "hello"), "hello"},
      {"enabled", State::ready(true, LoginItemStatus::enabled), std::nullopt},
      {"disabled, toggle on", State::ready(true, LoginItemStatus::disabled),
       "Login item is currently disabled in System Settings."},
      {"disabled, toggle off", State::ready(false, LoginItemStatus::disabled), std::nullopt},
      {"approval whatever the toggle", State::ready(false, LoginItemStatus::requiresApproval),
       "macOS needs approval. Enable Tessaran Host in System Settings \u2192 General \u2192 Login Items."},
      {"failed shows the status caption", State::failed(true, LoginItemStatus::unsupported, "boom"),
       "Login item management is not supported on this platform."},
      {"not found", State::ready(true, LoginItemStatus::notFound),
       "Login item not found. Make sure Tessaran Host is in /Applications."},
  };
  // The comparison is between optionals, so std::nullopt, meaning no caption at all, is kept apart
  // from a caption with no text.
  for (const auto& row : rows) EXPECT_EQ(startupCaption(row.state), row.caption) << row.name;

  EXPECT_EQ(startupFailureMessage(""), "unknown error");
  // Text made of nothing but whitespace counts as blank and gets the stand-by wording.
  EXPECT_EQ(startupFailureMessage(" \n\t "), "unknown error");
  // The cut falls at 240 characters and the dots come on top of that, so 300 characters in give
  // 243 out.
  EXPECT_EQ(startupFailureMessage(std::string(300, 'x')), std::string(240, 'x') + "...");
  // A carriage return inside the text is swapped for one question mark, which keeps the message on
  // a single line without changing its length.
  EXPECT_EQ(startupFailureMessage("bad\rline"), "bad?line");
}

// A success status carries a count and its sentence is built from it: 1 takes the singular, 0 and
// 3 take the plural. Error and info statuses carry their own text, which comes back unchanged.
TEST(SettingsRules, ICEStatusLineAndForm) {
  struct Row {
    ICESaveStatus status;
    std::string text;
    std::string_view symbol;
    std::string_view role;
  } rows[] = {
      {ICESaveStatus::success(1), "Saved. 1 ICE server configured. Restart the host to apply to active sessions.",
       "checkmark.circle.fill", "success"},
      {ICESaveStatus::success(0), "Saved. 0 ICE servers configured. Restart the host to apply to active sessions.",
       "checkmark.circle.fill", "success"},
      {ICESaveStatus::success(3), "Saved. 3 ICE servers configured. Restart the host to apply to active sessions.",
       "checkmark.circle.fill", "success"},
      {ICESaveStatus::error("x"), "x", "exclamationmark.triangle.fill", "danger"},
      {ICESaveStatus::info("y"), "y", "info.circle", "secondaryForeground"},
      {ICESaveStatus::idle(), "", "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(iceSaveStatusText(row.status), row.text);
    EXPECT_EQ(iceSaveStatusSymbol(row.status), row.symbol) << row.text;
    EXPECT_EQ(iceSaveStatusRole(row.status), row.role) << row.text;
  }

  // An edit changes only its own field; the other URLs stay.
  const SessionICEServer two{{"stun:a:1", "turn:b:2"}, std::string("user"), std::string("pw")};
  EXPECT_EQ(editedICEServer(two, ICEServerField::username, "new"),
            (SessionICEServer{{"stun:a:1", "turn:b:2"}, std::string("new"), std::string("pw")}));
  // A URL edit replaces the first entry and leaves the rest, so "turn:b:2" is still there after
  // "stun:a:1" becomes "turn:c:3".
  EXPECT_EQ(editedICEServer(two, ICEServerField::url, "turn:c:3"),
            (SessionICEServer{{"turn:c:3", "turn:b:2"}, std::string("user"), std::string("pw")}));
  EXPECT_EQ(editedICEServer(two, ICEServerField::credential, ""),
            (SessionICEServer{{"stun:a:1", "turn:b:2"}, std::string("user"), std::nullopt}));
  // A server that has no URLs yet gets its first one from the edit, so the edit can't assume that
  // entry 0 exists.
  EXPECT_EQ(editedICEServer(SessionICEServer{}, ICEServerField::url, "stun:x").urls, std::vector<std::string>{"stun:x"});

  EXPECT_FALSE(customSaveEnabled({SessionICEServer{{""}}}));
  // One filled row is enough, and a single space counts as filled because this check doesn't trim.
  // Blank rows are dropped later, when the save counts what was stored. With no rows at all there
  // is nothing to save and the button stays off.
  EXPECT_TRUE(customSaveEnabled({SessionICEServer{{""}}, SessionICEServer{{" "}}}));
  EXPECT_FALSE(customSaveEnabled({}));
  // The token id is one space and still counts as filled in. The second argument of
  // testAndSaveEnabled says whether a test is running, which turns the button off even with a
  // complete form.
  HostICEConfiguration cloudflare{.provider = HostICEProvider::cloudflare, .cloudflareTokenId = " ", .cloudflareAPIToken = "t"};
  EXPECT_TRUE(testAndSaveEnabled(cloudflare, false));
  EXPECT_FALSE(testAndSaveEnabled(cloudflare, true));
  // Both fields are needed: the token id is still set, yet clearing the API token alone turns the
  // button off.
  cloudflare.cloudflareAPIToken.clear();
  EXPECT_FALSE(testAndSaveEnabled(cloudflare, false));

  // One step is 300, and the result is held between 60 and 86400. So 3600 + 300 gives 3900, 100 -
  // 300 would be -200 and becomes 60, and 86300 + 300 would be 86600 and becomes 86400.
  EXPECT_EQ(steppedTTL(3600, 1), 3900);
  EXPECT_EQ(steppedTTL(100, -1), 60);
  EXPECT_EQ(steppedTTL(86300, 1), 86400);
  EXPECT_EQ(publicPortLabel(443), "Public port: 443");
}

TEST(SettingsRules, PermissionPresentation) {
  using Status = HostPermissionStatus;
  // verified allowed over a polled notAllowed, and the reverse.
  EXPECT_EQ(effectiveScreenRecordingStatus(Status::allowed, {false, Status::notAllowed, {}}, Status::notAllowed),
            Status::allowed);
  EXPECT_EQ(effectiveScreenRecordingStatus(Status::notAllowed, {false, Status::allowed, {}}, Status::allowed),
            Status::notAllowed);
  // Without a verified answer the snapshot's status decides, even against the third argument. The
  // order of trust is thus verified, then snapshot, then the third argument.
  EXPECT_EQ(effectiveScreenRecordingStatus(std::nullopt, {false, Status::notAllowed, {}}, Status::allowed),
            Status::notAllowed);
  // A default snapshot holds no answer yet, so the third argument is the last resort.
  EXPECT_EQ(effectiveScreenRecordingStatus(std::nullopt, {}, Status::allowed), Status::allowed);

  EXPECT_EQ(permissionPresentation(Status::allowed), (PermissionPresentation{"Allowed", "positive", false, "Open Settings"}));
  EXPECT_EQ(permissionPresentation(Status::notAllowed), (PermissionPresentation{"Blocked", "danger", true, "Request Access"}));
  // Unavailable differs from blocked in label and tone, but shares its flag and its button title.
  EXPECT_EQ(permissionPresentation(Status::unavailable),
            (PermissionPresentation{"Unavailable", "neutral", true, "Request Access"}));
}

TEST(SettingsRules, WindowStateFile) {
  testing::TempFolder folder;
  const auto file = folder.path() / "Tessaran" / "window-state.json";
  // Neither the file nor its parent folder exists yet. Reading gives no value, and the first write
  // below has to create the folder.
  EXPECT_EQ(readWindowState(file, kSettingsSelectionKey), std::nullopt);
  // Two keys are written one after the other to show that a write merges into the file. If it
  // replaced the whole content, "other" would be gone after the second call.
  writeWindowState(file, "other", "kept");
  writeWindowState(file, kSettingsSelectionKey, "network");
  EXPECT_EQ(readWindowState(file, kSettingsSelectionKey), "network");
  EXPECT_EQ(readWindowState(file, "other"), "kept");
  // The mask keeps only the read bit for other users. Comparing with none demands that this bit is
  // clear and says nothing about the rest of the mode.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  // Content that can't be parsed reads as if the key were absent, so a damaged file doesn't stop
  // the window from opening.
  files::writeFileAtomically(file, std::string_view("not json"));
  EXPECT_EQ(readWindowState(file, kSettingsSelectionKey), std::nullopt);
}

// ---- View models -----------------------------------------------------------

class SettingsPanes : public ::testing::Test, public testing::FakeSettingsWorld {
 protected:
  // GoogleTest runs this once, before the first test of the suite. The application object has to
  // exist before any test runs the Qt event loop.
  static void SetUpTestSuite() { testing::useOffscreenApplication(); }
};

TEST_F(SettingsPanes, WindowSelectionIsReadMappedAndWrittenOnlyWhenPicked) {
  // The alias goes in first so that building the window has something to map. It then reports
  // "network" at index 2, after general at 0 and permissions at 1.
  writeWindowState(folder_.path() / "window-state.json", kSettingsSelectionKey, "iceServers");
  SettingsWindowViewModel window(environment());
  EXPECT_EQ(window.selectedSection(), "network");
  EXPECT_EQ(window.currentIndex(), 2);
  // The file still holds the alias: mapping happens on reading, and opening the window writes
  // nothing back. The first write comes with the pick of index 1 below.
  EXPECT_EQ(readWindowState(folder_.path() / "window-state.json", kSettingsSelectionKey), "iceServers");
  window.selectIndex(1);
  EXPECT_EQ(readWindowState(folder_.path() / "window-state.json", kSettingsSelectionKey), "permissions");

  // A stored developer while the tab is hidden: the first tab shows, the text stays.
  writeWindowState(folder_.path() / "window-state.json", kSettingsSelectionKey, "developer");
  // This channel has three sections and developer isn't among them. The channel is switched before
  // environment() is called for the second window.
  channel_ = BuildEnvironment::appStore;
  SettingsWindowViewModel store(environment());
  EXPECT_EQ(store.sections().size(), 3);
  EXPECT_EQ(store.selectedSection(), "developer");
  // The selection keeps its stored name while the index falls back to 0, because "developer" has
  // no position in the list of three. Writing the fallback to the file would lose the choice for a
  // build that does show the tab.
  EXPECT_EQ(store.currentIndex(), 0);
  EXPECT_EQ(readWindowState(folder_.path() / "window-state.json", kSettingsSelectionKey), "developer");
}

TEST_F(SettingsPanes, GeneralPaneSignalsOnlyTheGroupsThatChanged) {
  GeneralSettingsViewModel general(environment());
  general.appear();
  // Work queued by showing the pane is finished here, so its signals can't be counted against the
  // first row of the table.
  drain();
  // The rows run in order on one object, and each starts from the state the row before it left.
  // "The same theme" raises nothing just because the first row already set "dark". The last braces
  // list the signals expected from that step, and empty braces mean that none may fire.
  testing::expectChangeSignals(general, {
      {"a theme", [&] { general.setTheme("dark"); }, {"appearanceChanged"}},
      {"the same theme", [&] { general.setTheme("dark"); }, {}},
      {"a tile density", [&] { general.setTileDensity("compact"); }, {"appearanceChanged"}},
      {"a visibility mode", [&] { general.setVisibilityMode("dockAndMenuBar"); }, {"visibilityChanged"}},
      {"launch at login on", [&] { general.setLaunchAtLogin(true); }, {"startupChanged"}},
      {"the login item follows", [&] { drain(); }, {"startupChanged"}},
      {"launch at login on again",
       [&] {
         // Draining inside the row covers the background part too: neither the repeated call nor
         // anything it might have queued may raise a signal.
         general.setLaunchAtLogin(true);
         drain();
       },
       {}},
      {"shown again, nothing changed", [&] { general.appear(); }, {}},
      {"another key stored elsewhere",
       [&] {
         // The value goes straight into the store and the notification is called by hand, so this
         // row doesn't depend on when the event loop delivers it. The view model compares what it
         // shows with what is stored, and a key it doesn't show changes nothing.
         defaults_->set(DefaultsValue(std::string("x")), "tessaran.unrelated");
         general.storedSettingsChanged();
       },
       {}},
      {"a menu bar icon stored elsewhere",
       [&] {
         defaults_->set(DefaultsValue(std::string("monochrome")), HostAppearancePreferences::kMenuBarIconKey);
         general.storedSettingsChanged();
       },
       {"appearanceChanged"}},
  });
}

TEST_F(SettingsPanes, WindowSignalsOnlyWhenTheSelectionChanges) {
  SettingsWindowViewModel window(environment());
  // "iceServers" is accepted when read from the file but refused by the setter. If it were mapped
  // here, the selection would move from permissions to network and raise a signal. Index 9 lies
  // outside the list and is ignored in the same way.
  testing::expectChangeSignals(window, {
      {"a tab picked", [&] { window.selectIndex(1); }, {"selectionChanged"}},
      {"the same tab", [&] { window.selectIndex(1); }, {}},
      {"no such tab", [&] { window.selectIndex(9); }, {}},
      {"no such section", [&] { window.setSelectedSection("iceServers"); }, {}},
      {"a section by name", [&] { window.setSelectedSection("developer"); }, {"selectionChanged"}},
  });
}

// Toggles during an update queue up (latest wins): the login item never ends
// opposite to the stored choice, and no two updates overlap.
TEST_F(SettingsPanes, LoginItemUpdatesRunOneAtATimeLatestWins) {
  GeneralSettingsViewModel general(environment());
  // The toggle can't be used until the pane has been shown and the login item's status is known.
  EXPECT_FALSE(general.launchAtLoginEnabled());
  general.appear();
  EXPECT_TRUE(general.launchAtLoginEnabled());
  EXPECT_FALSE(general.launchAtLogin());

  // The first call starts an update for on. The next three arrive while it is pending and only
  // replace the choice waiting behind it, so the queue holds one job and not four.
  general.setLaunchAtLogin(true);
  general.setLaunchAtLogin(false);
  general.setLaunchAtLogin(true);
  general.setLaunchAtLogin(false);
  EXPECT_EQ(background_.size(), 1u);
  // The choice is stored at once, before the login item has been touched.
  EXPECT_EQ(defaults_->object(HostBackgroundLaunchManager::kLaunchAtLoginKey), DefaultsValue(false));
  step();  // the first update ends; the latest choice (off) starts
  EXPECT_EQ(background_.size(), 1u);
  EXPECT_TRUE(general.updating());
  step();
  EXPECT_FALSE(general.updating());
  // Four toggles led to two calls: the first one, and the last one made while it ran. The middle
  // pair never reached the login item.
  EXPECT_THAT(loginCalls_, ElementsAre(true, false));
  EXPECT_EQ(loginStatus_, LoginItemStatus::disabled);
  EXPECT_EQ(general.state(), HostStartupState::ready(false, LoginItemStatus::disabled));
}

TEST_F(SettingsPanes, AFailedLoginItemUpdateKeepsTheChoiceAndShowsTheCutMessage) {
  // The capture has to exist before the update runs, or the failure line would be missed.
  testing::LogCapture capture;
  GeneralSettingsViewModel general(environment());
  general.appear();
  loginFailure_ = std::string(300, 'e');
  general.setLaunchAtLogin(true);
  drain();
  EXPECT_EQ(general.state().phase, HostStartupState::Phase::failed);
  // The failure doesn't turn the toggle back. The stored value also stays true, so the user's
  // choice outlives an update that didn't go through.
  EXPECT_TRUE(general.launchAtLogin());
  // The failure text and the caption are separate lines. The 300 characters are cut to 240 plus
  // dots here, while the caption goes on describing the login item's status. The log line gets the
  // same cut text.
  EXPECT_EQ(general.failureMessage().toStdString(), std::string(240, 'e') + "...");
  EXPECT_EQ(general.startupCaptionText(), "Login item is currently disabled in System Settings.");
  EXPECT_EQ(defaults_->object(HostBackgroundLaunchManager::kLaunchAtLoginKey), DefaultsValue(true));
  EXPECT_THAT(capture.messages("host-settings"), ElementsAre("Login item update failed: " + std::string(240, 'e') + "..."));
}

// Until `done` holds or a generous guard passes: file notifications come
// through the event loop whenever the kernel delivers them.
bool eventsUntil(const std::function<bool()>& done) {
  // The steady clock is used because a change of the system time can't move the limit.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    // Returning false lets the caller's ASSERT_TRUE fail the test, where a loop without a limit
    // would hang it.
    if (std::chrono::steady_clock::now() > guard) return false;
    // The call returns once nothing is pending, and the loop then asks done() again. The 20
    // limits, in milliseconds, how long one pass may keep handling events.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The open pane follows writes made elsewhere in the app (the tray, the
// workspace): the pickers and the startup toggle show the new stored values;
// an unrelated change keeps a failure line, a running update is left alone.
TEST_F(SettingsPanes, GeneralPaneFollowsWritesMadeElsewhereInTheApp) {
  GeneralSettingsViewModel general(environment());
  general.appear();
  int changes = 0;  // the pickers' group
  bool visibilityChanged = false;
  QObject::connect(&general, &GeneralSettingsViewModel::appearanceChanged, [&] { ++changes; });
  QObject::connect(&general, &GeneralSettingsViewModel::visibilityChanged, [&] { visibilityChanged = true; });

  // Theme and device names belong to the appearance group, while visibility has its own signal.
  // The wait below asks for at least one appearance signal, since how many the two writes cause is
  // not what is being tested.
  defaults_->set(DefaultsValue(std::string("dark")), HostAppearancePreferences::kThemeKey);
  defaults_->set(DefaultsValue(false), GeneralSettingsViewModel::kShowDeviceNamesKey);
  defaults_->set(DefaultsValue(std::string("dockAndMenuBar")), HostAppVisibilityPreference::kStorageKey);
  ASSERT_TRUE(eventsUntil([&] { return changes >= 1 && visibilityChanged; }));
  EXPECT_EQ(general.theme(), "dark");
  EXPECT_FALSE(general.showDeviceNames());
  EXPECT_EQ(general.visibilityMode(), "dockAndMenuBar");

  // The status is changed before the stored key because the key's notification is what makes the
  // pane read again. In the other order that reading could still find the old status.
  loginStatus_ = LoginItemStatus::enabled;
  defaults_->set(DefaultsValue(true), HostBackgroundLaunchManager::kLaunchAtLoginKey);
  ASSERT_TRUE(eventsUntil([&] { return general.launchAtLogin(); }));
  EXPECT_EQ(general.state(), HostStartupState::ready(true, LoginItemStatus::enabled));

  loginFailure_ = "no autostart folder";
  // This queues an update that stays pending until drain(), which gives the writes below a running
  // update to meet.
  general.setLaunchAtLogin(false);
  loginStatus_ = LoginItemStatus::requiresApproval;  // meanwhile, elsewhere
  // The count is taken before the write, so the wait ends on a signal that came after it.
  const int during = changes;
  defaults_->set(DefaultsValue(std::string("compact")), HostAppearancePreferences::kTileDensityKey);
  ASSERT_TRUE(eventsUntil([&] { return changes > during; }));
  EXPECT_TRUE(general.updating());
  // The reread caused by the tile density must not touch the startup group while an update runs.
  // The status is still enabled here, although loginStatus_ already says requiresApproval.
  EXPECT_EQ(general.state(), HostStartupState::ready(false, LoginItemStatus::enabled));  // the update's own
  // Put back before the update finishes, so that the failed state below reports enabled.
  loginStatus_ = LoginItemStatus::enabled;
  drain();
  EXPECT_EQ(general.state(), HostStartupState::failed(false, LoginItemStatus::enabled, "no autostart folder"));
  defaults_->set(DefaultsValue(std::string("light")), HostAppearancePreferences::kThemeKey);
  // Here the count is read after the write. That works because the signal comes through the event
  // loop, which doesn't run until the wait below.
  const int before = changes;
  ASSERT_TRUE(eventsUntil([&] { return changes > before; }));
  // The theme change refreshed the pickers but left the failure line alone. A reread that found
  // nothing new in the startup group must not wipe an error the user may not have seen.
  EXPECT_EQ(general.failureMessage(), "no autostart folder");
  EXPECT_EQ(general.theme(), "light");
}

// Another process writes the defaults file and adds the autostart entry (its
// folder made only then): the open pane shows both without being shown again.
TEST_F(SettingsPanes, GeneralPaneFollowsTheFilesAnotherProcessWrites) {
  // This test uses real files in place of the fakes, since what it checks is the watching of the
  // files themselves.
  const auto file = folder_.path() / "config" / "defaults.json";
  const auto entry = folder_.path() / "autostart" / "io.tessaran.TessaranHost.desktop";
  auto ours = std::make_shared<FileUserDefaults>(file);
  ours->set(DefaultsValue(false), HostBackgroundLaunchManager::kLaunchAtLoginKey);
  // The new variable hides the member function of the same name even in its own initializer, so
  // the call has to go through this->.
  SettingsEnvironment environment = this->environment();
  environment.defaults = ours;
  environment.loginItem = fileLoginItemClient(entry, "/opt/tessaran/tessaran");
  // The folder of the second file doesn't exist yet. The watch has to cope with that and notice
  // the entry once the folder and the file appear.
  environment.watchedFiles = {file, entry};
  GeneralSettingsViewModel general(environment);
  general.appear();
  EXPECT_EQ(general.state(), HostStartupState::ready(false, LoginItemStatus::disabled));

  // A second object on the same path plays the other process. Its writes don't pass through the
  // store the pane holds, so the pane can learn of them only from the file.
  FileUserDefaults theirs(file);
  theirs.set(DefaultsValue(std::string("compact")), HostAppearancePreferences::kTileDensityKey);
  theirs.set(DefaultsValue(true), HostBackgroundLaunchManager::kLaunchAtLoginKey);
  fileLoginItemClient(entry, "/opt/tessaran/tessaran").setEnabled(true);
  // The two files change independently and their notifications may come in either order, so the
  // wait asks for both results together.
  ASSERT_TRUE(eventsUntil([&] { return general.state().status == LoginItemStatus::enabled && general.launchAtLogin(); }));
  // This was written to the same file before the toggle, so once the new toggle value shows, this
  // one must show as well.
  EXPECT_EQ(general.tileDensity(), "compact");
  EXPECT_EQ(general.startupCaptionText(), "");

  // The entry is removed but the stored choice stays on. That mismatch is what brings the caption
  // back.
  fileLoginItemClient(entry, "/opt/tessaran/tessaran").setEnabled(false);
  ASSERT_TRUE(eventsUntil([&] { return general.state().status == LoginItemStatus::disabled; }));
  EXPECT_EQ(general.startupCaptionText(), "Login item is currently disabled in System Settings.");
}

TEST_F(SettingsPanes, GeneralPickersReadFallbacksWithoutRewriting) {
  // Values that match no known case are put in the store, and each picker must then show its own
  // default. The device names key isn't stored at all and reads as true.
  defaults_->set(DefaultsValue(std::string("sepia")), HostAppearancePreferences::kThemeKey);
  defaults_->set(DefaultsValue(std::string("")), HostAppearancePreferences::kMenuBarIconKey);
  defaults_->set(DefaultsValue(std::string("huge")), HostAppearancePreferences::kTileDensityKey);
  defaults_->set(DefaultsValue(std::string("dock")), HostAppVisibilityPreference::kStorageKey);
  GeneralSettingsViewModel general(environment());
  EXPECT_EQ(general.theme(), "system");
  EXPECT_EQ(general.menuBarIcon(), "phone");
  EXPECT_EQ(general.tileDensity(), "comfortable");
  EXPECT_EQ(general.visibilityMode(), "menuBarOnly");
  EXPECT_TRUE(general.showDeviceNames());
  // The unknown text is still there after the reads. Only a pick writes, so a value this build
  // doesn't know survives the pane being opened.
  EXPECT_EQ(defaults_->object(HostAppearancePreferences::kThemeKey), DefaultsValue(std::string("sepia")));
  general.setTheme("dark");
  general.setTheme("Dark");  // no such case: ignored
  EXPECT_EQ(defaults_->object(HostAppearancePreferences::kThemeKey), DefaultsValue(std::string("dark")));
  general.setVisibilityMode("dockAndMenuBar");
  general.setVisibilityMode("menuBarOnly");
  // Each change of mode applies its activation policy right away, in the order of the calls. The
  // footer below belongs to the last one.
  EXPECT_THAT(policies_, ElementsAre(HostActivationPolicy::regular, HostActivationPolicy::accessory));
  EXPECT_EQ(general.visibilityFooterText(),
            "App lives in the menu bar and only surfaces in the Dock while a host window is open.");
}

// Save reports what the store holds, not the form's rows.
TEST_F(SettingsPanes, ICESaveCountsWhatTheStoreHolds) {
  ICESettingsViewModel ice(environment());
  ice.appear();
  EXPECT_EQ(ice.provider(), "none");
  ice.setProvider("custom");
  ice.addServer();
  // A new row starts without a URL, so adding it doesn't enable Save.
  EXPECT_FALSE(ice.customSaveEnabled());
  ice.editServer(0, "url", " turn:x:3478 ");
  ice.addServer();
  ice.editServer(1, "url", "  ");
  // The first row is filled, which is enough. The blank second row is neither an error nor a
  // reason to turn the button off.
  EXPECT_TRUE(ice.customSaveEnabled());
  // The form has two rows, but the one with just spaces isn't stored, so the status counts 1. The
  // servers are reloaded once per save and not once per row.
  ice.save();
  EXPECT_EQ(ice.statusText(), "Saved. 1 ICE server configured. Restart the host to apply to active sessions.");
  EXPECT_EQ(reloads_, 1);

  ice.setProvider("none");
  EXPECT_EQ(ice.statusText(), "");
  ice.save();  // custom rows under none are no servers
  EXPECT_EQ(ice.statusText(), "Saved. 0 ICE servers configured. Restart the host to apply to active sessions.");

  // With the secret store refusing, the save can't finish. The pane turns that into a status line
  // in the danger role, so the failure is shown and not lost.
  secrets_.setUnavailable(true);
  ice.setProvider("custom");
  ice.save();
  EXPECT_THAT(ice.statusText().toStdString(), ::testing::StartsWith("Couldn't save: "));
  EXPECT_EQ(ice.statusRole(), "danger");
}

TEST_F(SettingsPanes, ICERowsKeepEveryURLWhenAFieldIsEdited) {
  // The server is stored before the pane exists, and appear() is what loads it into the form.
  store_->save({.provider = HostICEProvider::custom,
                .customServers = {{{"stun:a:1", "turn:b:2"}, std::string("user"), std::string("pw")}}});
  ICESettingsViewModel ice(environment());
  ice.appear();
  ice.editServer(0, "username", "");
  // Both URLs survive an edit of the user name, although the row edits just the first of them.
  EXPECT_EQ(ice.configuration().customServers[0],
            (SessionICEServer{{"stun:a:1", "turn:b:2"}, std::nullopt, std::string("pw")}));
  ice.removeServer(0);
  EXPECT_FALSE(ice.customSaveEnabled());
}

TEST_F(SettingsPanes, TestAndSaveAsksCloudflareThenStoresAndReloads) {
  testing::LogCapture capture;
  // The reply has to be scripted before the test starts. It lists two servers, which is where the
  // count in the final status comes from.
  mock_.script({200, R"({"iceServers":[{"urls":["stun:s:3478"]},{"urls":["turn:t:3478"],"username":"u","credential":"c"}]})"});
  ICESettingsViewModel ice(environment());
  ice.appear();
  ice.setProvider("cloudflare");
  ice.setTokenId("key 1");
  EXPECT_FALSE(ice.testAndSaveEnabled());
  ice.setApiToken("secret-token-xyz");
  // The call returns while the request is still waiting in the background queue. The expectations
  // up to step() look at this in-between state.
  ice.testAndSave();
  EXPECT_TRUE(ice.isTesting());
  EXPECT_EQ(ice.testButtonTitle(), "Testing\u2026");
  EXPECT_EQ(ice.statusText(), "Asking Cloudflare for TURN credentials\u2026");
  ice.setProvider("none");  // locked while testing
  EXPECT_EQ(ice.provider(), "cloudflare");
  // One step carries the request, the save and the reload. The testing flag drops at the end, so
  // the form stays locked until the new servers are in use.
  step();
  EXPECT_EQ(ice.statusText(), "Saved. 2 ICE servers configured. Restart the host to apply to active sessions.");
  EXPECT_FALSE(ice.isTesting());  // after the reload finished
  EXPECT_EQ(reloads_, 1);
  ASSERT_EQ(mock_.requests().size(), 1u);
  // The token id becomes a path segment, so its space is percent-encoded: "key 1" turns into
  // "key%201".
  EXPECT_EQ(mock_.requests()[0].path, "/v1/turn/keys/key%201/credentials/generate");
  EXPECT_EQ(store_->load().cloudflareAPIToken, "secret-token-xyz");
  // The token was read back from the store above, so it was saved somewhere. This loop goes
  // through the plain defaults to show that none of their texts contains it.
  for (const auto& key : defaults_->storedKeys()) {
    auto value = defaults_->object(key);
    // get_if gives null for a value that isn't a string, which skips flags and numbers.
    if (const auto* text = std::get_if<std::string>(&*value)) {
      EXPECT_THAT(*text, Not(HasSubstr("secret-token"))) << key;
    }
  }
  for (const auto& line : capture.messages()) EXPECT_THAT(line, Not(HasSubstr("secret-token")));

  // A failed test stores nothing and shows the tester's text.
  mock_.script({401, "denied"});
  // The new token is in the form but the 401 arrives before anything is saved. The store keeps the
  // earlier token and the reload count stays at 1.
  ice.setApiToken("other-token");
  ice.testAndSave();
  step();
  EXPECT_EQ(ice.statusText(), "Cloudflare returned HTTP 401. denied");
  EXPECT_EQ(store_->load().cloudflareAPIToken, "secret-token-xyz");
  EXPECT_EQ(reloads_, 1);
}

TEST_F(SettingsPanes, ICEPaneSignalsOnlyTheGroupsThatChanged) {
  mock_.script({200, R"({"iceServers":[{"urls":["stun:s:3478"]}]})"});
  // A stored server makes the first appear() change three groups at once. The second finds the
  // form equal to the store and stays silent.
  store_->save({.provider = HostICEProvider::custom, .customServers = {{{"stun:a:1"}, std::nullopt, std::nullopt}}});
  ICESettingsViewModel ice(environment());
  // Adding a row changes the list of rows, while typing in one changes just the form, so a view
  // needn't rebuild its rows at each key press. Saving twice gives the same status text and the
  // second save raises nothing. The actions group fires when a button's state flips: the token id
  // alone doesn't do that, the API token does.
  testing::expectChangeSignals(ice, {
      {"shown: the stored servers", [&] { ice.appear(); },
       {"formChanged", "actionsChanged", "customServerRowsChanged"}},
      {"shown again, nothing stored changed", [&] { ice.appear(); }, {}},
      {"a URL typed", [&] { ice.editServer(0, "url", "turn:b:2"); }, {"formChanged"}},
      {"the same URL", [&] { ice.editServer(0, "url", "turn:b:2"); }, {}},
      {"a row added", [&] { ice.addServer(); }, {"formChanged", "customServerRowsChanged"}},
      {"a row removed", [&] { ice.removeServer(1); }, {"formChanged", "customServerRowsChanged"}},
      {"no such row", [&] { ice.removeServer(5); }, {}},
      {"saved", [&] { ice.save(); }, {"statusChanged"}},
      {"saved again", [&] { ice.save(); }, {}},
      {"shown again after the save", [&] { ice.appear(); }, {}},
      {"Cloudflare picked", [&] { ice.setProvider("cloudflare"); }, {"formChanged", "statusChanged"}},
      {"a longer TTL", [&] { ice.stepTTL(1); }, {"formChanged"}},
      {"a token id", [&] { ice.setTokenId("key"); }, {"formChanged"}},
      {"an API token: Test & Save enabled", [&] { ice.setApiToken("token"); }, {"formChanged", "actionsChanged"}},
      {"Test & Save", [&] { ice.testAndSave(); }, {"actionsChanged", "statusChanged"}},
      {"a provider picked while testing", [&] { ice.setProvider("none"); }, {}},
      {"the test passes and the servers reload", [&] { step(); }, {"actionsChanged", "statusChanged"}},
  });
}

TEST_F(SettingsPanes, NetworkPaneSignalsOnlyTheGroupsThatChanged) {
  NetworkSettingsViewModel network(environment());
  // Serving starts out on, which is why switching it off in the first row counts as a change. A
  // port step while it is off is dropped, and the same step signals again once serving is back.
  testing::expectChangeSignals(network, {
      {"serving off", [&] { network.setServeEnabled(false); }, {"serveChanged"}},
      {"serving off again", [&] { network.setServeEnabled(false); }, {}},
      {"a port step while off", [&] { network.stepPort(1); }, {}},
      {"serving on", [&] { network.setServeEnabled(true); }, {"serveChanged"}},
      {"a port step", [&] { network.stepPort(1); }, {"serveChanged"}},
      {"opening network settings", [&] { network.openNetworkSettings(); }, {"openingChanged"}},
      {"opening again meanwhile", [&] { network.openNetworkSettings(); }, {}},
      {"opened", [&] { drain(); }, {"openingChanged"}},
  });
}

TEST_F(SettingsPanes, PermissionsPaneSignalsOnlyTheGroupsThatChanged) {
  PermissionsSettingsViewModel permissions(environment());
  // The same primaryAction() opens the settings while access is allowed and requests access once
  // it is blocked, so the rows have to bring about the right status first.
  testing::expectChangeSignals(permissions, {
      {"shown: the poll says what loading said", [&] { permissions.appear(); }, {}},
      {"the verification agrees", [&] { step(); }, {}},
      {"a verification that differs",
       [&] {
         // The answer is changed before activated() starts a new verification, and it takes effect
         // when step() runs that job.
         verifiedAnswer_ = HostPermissionStatus::allowed;
         permissions.activated();
         step();
       },
       {"statusChanged"}},
      {"a poll with the same answer", [&] { permissions.refreshScreenRecordingStatus(); }, {}},
      {"a poll the verification overrules",
       [&] {
         // The poll now disagrees, but the verified allowed still stands. The shown status doesn't
         // move and no signal fires.
         polled_ = HostPermissionStatus::unavailable;
         permissions.refreshScreenRecordingStatus();
       },
       {}},
      {"Open Settings", [&] { permissions.primaryAction(); }, {"activityChanged"}},
      {"pressed again while busy", [&] { permissions.primaryAction(); }, {}},
      {"opened", [&] { step(); }, {"activityChanged"}},
      {"the grant lost",
       [&] {
         verifiedAnswer_ = HostPermissionStatus::notAllowed;
         permissions.activated();
         step();
       },
       {"statusChanged"}},
      {"Request Access", [&] { permissions.primaryAction(); }, {"activityChanged"}},
      {"its answer", [&] { step(); }, {"activityChanged", "statusChanged"}},
      {"diagnostics copying", [&] { permissions.copyDiagnostics(); }, {"activityChanged"}},
      {"diagnostics copied", [&] { runMain(); }, {"activityChanged", "statusChanged"}},
      {"diagnostics copied again",
       [&] {
         // Copying finishes on the main queue, hence runMain() and not step(). The message is the
         // same as after the first copy, so just the activity signal fires.
         permissions.copyDiagnostics();
         runMain();
       },
       {"activityChanged"}},
      {"hidden", [&] { permissions.disappear(); }, {}},
  });
}

TEST_F(SettingsPanes, DeveloperPaneSignalsOnlyWhenTheResetChanges) {
  DeveloperSettingsViewModel developer(environment());
  resetFailure_ = "The reset could not remove the pairing store.";
  // Both failures carry the same text, yet the second still signals when it ends because the
  // running flag changes with it.
  testing::expectChangeSignals(developer, {
      {"a reset", [&] { developer.runReset(); }, {"resetChanged"}},
      {"pressed again while it runs", [&] { developer.runReset(); }, {}},
      {"it fails", [&] { step(); }, {"resetChanged"}},
      {"a reset again", [&] { developer.runReset(); }, {"resetChanged"}},
      {"it fails the same way: the running flag drops", [&] { step(); }, {"resetChanged"}},
      {"a reset that succeeds",
       [&] {
         // The signal fires when the reset starts and again when it ends, but it is listed once: a
         // row names which signals fired, not how often.
         resetFailure_.reset();
         developer.runReset();
         step();
       },
       {"resetChanged"}},
  });
}

TEST_F(SettingsPanes, NetworkPaneStoresServeAndPort) {
  testing::LogCapture capture;
  // The port is stored as text and not as an integer. It isn't converted, and the label shows the
  // default 443.
  defaults_->set(DefaultsValue(std::string("8443")), SettingsKeys::kTailscaleServePort);
  {
    // The inner scope ends this view model before the stored value changes, and the next one reads
    // the store afresh.
    NetworkSettingsViewModel network(environment());
    EXPECT_EQ(network.publicPortLabelText(), "Public port: 443");
  }
  // 65535 is the highest port number, so the step up stays there and the step down gives 65534.
  defaults_->set(DefaultsValue(std::int64_t{65535}), SettingsKeys::kTailscaleServePort);
  NetworkSettingsViewModel network(environment());
  EXPECT_TRUE(network.serveEnabled());
  network.stepPort(1);
  EXPECT_EQ(network.publicPort(), 65535);
  network.stepPort(-1);
  EXPECT_EQ(defaults_->object(SettingsKeys::kTailscaleServePort), DefaultsValue(std::int64_t{65534}));
  network.setServeEnabled(false);
  network.stepPort(-1);  // disabled stepper
  EXPECT_EQ(network.publicPort(), 65534);
  EXPECT_EQ(defaults_->object(SettingsKeys::kTailscaleServeEnabled), DefaultsValue(false));

  // The settings pane will refuse to open. Two presses leave one log line, which shows both that
  // the second press was ignored and that the failure was reported.
  opens_ = false;
  network.openNetworkSettings();
  network.openNetworkSettings();  // still opening: ignored
  EXPECT_EQ(network.openButtonTitle(), "Opening\u2026");
  drain();
  EXPECT_FALSE(network.isOpening());
  EXPECT_THAT(capture.messages("host-network-settings"), ElementsAre("failed to open system settings pane=network"));
}

TEST_F(SettingsPanes, PermissionsPaneActions) {
  testing::LogCapture capture;
  PermissionsSettingsViewModel permissions(environment());
  // Set after the view model was built, and the badge still shows it: before the pane is shown,
  // the status is asked for on each reading.
  polled_ = HostPermissionStatus::allowed;
  EXPECT_EQ(permissions.badge(), "Allowed");  // loading: the client's answer now
  EXPECT_EQ(permissions.message(), "");
  permissions.appear();
  // The verification was queued by appear() but hasn't run, so it still picks up this answer. It
  // then overrules the poll, which goes on saying allowed.
  verifiedAnswer_ = HostPermissionStatus::notAllowed;
  step();  // the first verification
  EXPECT_EQ(permissions.badge(), "Blocked");
  EXPECT_EQ(permissions.tone(), "danger");
  EXPECT_TRUE(permissions.showsRepairButtons());

  requested_ = HostPermissionStatus::notAllowed;
  permissions.primaryAction();
  EXPECT_TRUE(permissions.busy());
  permissions.primaryAction();  // disabled while busy
  step();
  EXPECT_EQ(permissions.message(), "Screen Recording is still blocked. Start Tessaran Host on the display that shows the simulators, "
                                 "without TESSARAN_SCREEN_CAPTURE_DENY=1.");
  // One line for two presses: the second came while the first was busy and started nothing.
  EXPECT_THAT(capture.messages("host-settings"), ElementsAre("screen recording permission action status=notAllowed"));

  permissions.copyDiagnostics();
  EXPECT_TRUE(permissions.isCopyingDiagnostics());
  runMain();
  // The report says notAllowed although polled_ is still allowed, so it doesn't rest on the poll
  // alone.
  EXPECT_EQ(clipboard_, "report notAllowed");
  EXPECT_EQ(permissions.message(), "Diagnostics copied.");
  permissions.openSettings();
  step();
  EXPECT_EQ(permissions.message(), "");  // a successful open clears the message

  // A failed open leaves an explanation, where the successful one above cleared the message.
  opens_ = false;
  permissions.openSettings();
  step();
  EXPECT_EQ(permissions.message(), "This desktop has no Screen Recording setting to open: capture needs the display that shows the "
                                 "simulators, without TESSARAN_SCREEN_CAPTURE_DENY=1.");
  permissions.quitAndReopen();
  EXPECT_EQ(relaunches_, 1);
  permissions.disappear();
}

TEST_F(SettingsPanes, DeveloperResetAndOnboarding) {
  testing::LogCapture capture;
  DeveloperSettingsViewModel developer(environment());
  EXPECT_EQ(developer.buildChannel(), "testFlight");
  resetFailure_ = "The reset could not remove the pairing store.";
  developer.runReset();
  // The flag is up as soon as the reset is asked for, before the background job has run, so a
  // second press can be refused in between.
  EXPECT_TRUE(developer.resetRunning());
  step();
  EXPECT_FALSE(developer.resetRunning());
  EXPECT_EQ(developer.resetFailure(), "The reset could not remove the pairing store.");
  EXPECT_THAT(capture.messages("host-developer-settings"),
              ElementsAre("factory reset failed: The reset could not remove the pairing store."));

  // A finished onboarding is stored first, so the change to "notStarted" below can come only from
  // the call.
  defaults_->set(DefaultsValue(std::string("complete")), DeveloperSettingsViewModel::kOnboardingProgressKey);
  developer.showOnboardingAgain();
  EXPECT_EQ(defaults_->object(DeveloperSettingsViewModel::kOnboardingProgressKey), DefaultsValue(std::string("notStarted")));
  // The window opens a moment later, with the regular policy; the deadline only guards a hang.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // If the deadline passes, opened_ is still empty and the expectation after the loop fails, so
  // the test ends either way.
  while (opened_.empty() && std::chrono::steady_clock::now() < guard) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  EXPECT_THAT(opened_, ElementsAre("onboarding"));
  EXPECT_THAT(policies_, ElementsAre(HostActivationPolicy::regular));
}

}  // namespace
}  // namespace tessaran
