/*
 * Holds the state behind the settings panes and turns their edits into stored settings and system
 * calls. Each view model works on its own copy of the environment, calls groups_.track() once its
 * first values are set, and calls groups_.settle() after changing what the view shows. Longer work
 * goes through runThenDeliver(): the first function uses only what it captured, the second gets
 * the view model back and applies the result. Flags such as updating_, isTesting_ and verifying_
 * keep a second job of the same kind from starting meanwhile. Texts and limits come from the plain
 * functions in settings_rules.
 */
#include "host_app/ui/settings_view_models.h"

#include <QCoreApplication>

#include "host_app/host_app_preferences.h"
#include "host_app/host_background_launch.h"
#include "host_app/settings_defaults.h"
#include "host_app/ui/workspace_view_models_text.h"

#include "platform/defaults/stored_string.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

using workspace_text::qText;

// A picker's value: the stored text when it names a case, else the default.
template <class Enum>
QString pickerValue(const UserDefaultsBacking& defaults, std::string_view key, Enum fallback) {
  auto text = storedString(defaults, key);
  // A missing text and one that names no case end alike in the fallback. Nothing is written back,
  // so the stored text stays as it was.
  auto value = text ? fromRaw<Enum>(*text) : std::nullopt;
  return qText(rawValue(value.value_or(fallback)));
}

// Stores the raw value only when it names a case.
template <class Enum>
bool storePickerValue(UserDefaultsBacking& defaults, std::string_view key, const QString& raw) {
  const std::string text = raw.toStdString();
  // False tells the setter that nothing changed, so it skips settle() and the earlier choice stays
  // stored.
  if (!fromRaw<Enum>(text)) return false;
  defaults.set(DefaultsValue(text), key);
  return true;
}

}  // namespace

// ---- Window ----------------------------------------------------------------

SettingsWindowViewModel::SettingsWindowViewModel(SettingsEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
  // The text is kept as it was stored and mapped on each read. An older "iceServers" therefore
  // stays in stored_ and in the file until a tab is chosen.
  stored_ = readWindowState(environment_.windowStatePath, kSettingsSelectionKey).value_or("general");
  groups_.track();
}

std::vector<SettingsSection> SettingsWindowViewModel::visibleSections() const {
  // sections(), currentIndex() and selectIndex() all take their order from here, so an index means
  // the same tab in each of them.
  return visibleSettingsSections(environment_.buildEnvironment.current());
}

QList<SettingsSectionValue> SettingsWindowViewModel::sections() const {
  QList<SettingsSectionValue> list;
  for (SettingsSection section : visibleSections()) {
    list.push_back({.section = qText(rawValue(section)),
                    .title = qText(settingsSectionTitle(section)),
                    .symbol = qText(settingsSectionSymbol(section))});
  }
  return list;
}

QString SettingsWindowViewModel::selectedSection() const { return qText(rawValue(settingsSectionFromStored(stored_))); }

int SettingsWindowViewModel::currentIndex() const {
  const auto visible = visibleSections();
  const SettingsSection selected = settingsSectionFromStored(stored_);
  for (std::size_t index = 0; index < visible.size(); ++index) {
    if (visible[index] == selected) return static_cast<int>(index);
  }
  // A stored section may be hidden: "developer" on the appStore channel finds no match and shows
  // the first tab. The stored choice is not changed by this.
  return 0;
}

void SettingsWindowViewModel::setSelectedSection(const QString& raw) {
  // Only current raw values are taken; the older names that settingsSectionFromStored() maps are
  // ignored here.
  auto section = fromRaw<SettingsSection>(raw.toStdString());
  if (!section) return;
  // Changed before the write, so the tab switches even when the file can't be saved. A failed
  // write costs only the memory of the choice, hence a warning and no error for the view.
  stored_ = std::string(rawValue(*section));
  try {
    writeWindowState(environment_.windowStatePath, kSettingsSelectionKey, stored_);
  } catch (const std::exception& error) {
    Log("host-settings").warning("window state not saved: " + std::string(error.what()));
  }
  groups_.settle();
}

void SettingsWindowViewModel::selectIndex(int index) {
  const auto visible = visibleSections();
  // The index counts visible tabs, not enum cases. With three tabs visible, -1 and 3 are both
  // ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= visible.size()) return;
  setSelectedSection(qText(rawValue(visible[static_cast<std::size_t>(index)])));
}

// ---- General ---------------------------------------------------------------

GeneralSettingsViewModel::GeneralSettingsViewModel(SettingsEnvironment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      watch_(environment_.defaults, environment_.watchedFiles) {
  // Read through the member environment_, as the constructor's parameter has been moved from by
  // now.
  visibilityMode_ = qText(rawValue(HostAppVisibilityPreference::currentMode(*environment_.defaults)));
  connect(&watch_, &StoredSettingsWatch::changed, this, [this] { storedSettingsChanged(); });
  groups_.track();
}

// Takes up settings that changed outside this pane's own controls. The login item part waits while
// the state is still loading, and while an update runs, whose finishUpdate() sets the state
// itself.
void GeneralSettingsViewModel::storedSettingsChanged() {
  visibilityMode_ = qText(rawValue(HostAppVisibilityPreference::currentMode(*environment_.defaults)));
  // A failure line stays until the choice or the login item really changes.
  if (state_.phase != HostStartupState::Phase::loading && !updating_) {
    const bool desired = storedLaunchAtLogin();
    const LoginItemStatus status = environment_.loginItem.status();
    // The new state has no message, so this is also how a failure line goes away. After
    // failed(true, disabled), a change of some other setting leaves it standing; the login item
    // turning enabled replaces it with ready.
    if (desired != state_.desired || status != state_.status) state_ = HostStartupState::ready(desired, status);
  }
  groups_.settle();
}

bool GeneralSettingsViewModel::storedLaunchAtLogin() const {
  auto value = environment_.defaults->object(HostBackgroundLaunchManager::kLaunchAtLoginKey);
  // A stored value of another type counts as off, like a missing one: get_if gives null where
  // std::get would throw.
  const auto* flag = value ? std::get_if<bool>(&*value) : nullptr;
  return flag != nullptr && *flag;
}

void GeneralSettingsViewModel::appear() {
  // Ends the loading phase, during which no caption is shown. It also drops the failure line of an
  // earlier visit, since the state is built anew.
  state_ = HostStartupState::ready(storedLaunchAtLogin(), environment_.loginItem.status());
  groups_.settle();
}

bool GeneralSettingsViewModel::launchAtLogin() const {
  // Before appear() the state's desired is just its default of false, so the stored value is asked
  // instead.
  return state_.phase == HostStartupState::Phase::loading ? storedLaunchAtLogin() : state_.desired;
}

QString GeneralSettingsViewModel::startupCaptionText() const {
  auto caption = startupCaption(state_);
  return caption ? qText(*caption) : QString();
}

QString GeneralSettingsViewModel::failureMessage() const {
  // The counterpart of startupCaption(): a message in a ready state shows as the caption, one in a
  // failed state shows here.
  if (state_.phase != HostStartupState::Phase::failed || !state_.message) return {};
  return qText(*state_.message);
}

void GeneralSettingsViewModel::setLaunchAtLogin(bool enabled) {
  // The owner's choice is stored first, so it holds even when a step below fails.
  environment_.defaults->set(DefaultsValue(enabled), HostBackgroundLaunchManager::kLaunchAtLoginKey);
  // The switch shows the new choice at once, beside the status from before the update;
  // finishUpdate() brings the new status.
  state_ = HostStartupState::ready(enabled, environment_.loginItem.status());
  groups_.settle();
  // Two interleaved updates could leave the login item and the unit opposite
  // to the stored choice: one runs at a time, and the latest change waits.
  if (updating_) {
    // Only the latest choice is kept. Off and then on during a running update leaves just on to be
    // applied, and the off step is skipped.
    pending_ = enabled;
    return;
  }
  startUpdate(enabled);
}

void GeneralSettingsViewModel::startUpdate(bool enabled) {
  updating_ = true;
  // The work captures the clients and the choice, not this, so it does not depend on the view
  // model's lifetime. Only the second function may touch its fields.
  runThenDeliver(
      environment_, this,
      [loginItem = environment_.loginItem, manager = environment_.launchAgentManager, enabled]() -> Outcome {
        try {
          // The login item goes first: if this throws, the launch agent and its unit file are left
          // as they were.
          const LoginItemStatus status = loginItem.setEnabled(enabled);
          if (manager) {
            // Resolved once, so that the marker, the unit file and the agent are all handled for
            // the same spec.
            const HostLaunchAgentSpec spec = manager->resolvedSpec();
            try {
              HostLaunchAgentManager::clearExpectedExitMarker(spec);
            } catch (const std::exception&) {
              // A marker that stays only shortens the next keep-alive check.
            }
            // The two branches mirror each other: the unit file is installed before the agent is
            // started, and the agent is stopped before the file is removed.
            if (enabled) {
              manager->installUnitFile(spec);
              manager->bootstrapAgent(spec);
            } else {
              manager->bootoutAgent(spec);
              HostLaunchAgentManager::removeUnitFile(spec);
            }
          }
          return {status, std::nullopt};
        } catch (const std::exception& error) {
          // The status is asked again because an earlier step may have worked. If the login item
          // was enabled and installing the unit then failed, the outcome carries both the enabled
          // status and the failure.
          return {loginItem.status(), startupFailureMessage(error.what())};
        }
      },
      [enabled](GeneralSettingsViewModel& self, Outcome outcome) { self.finishUpdate(enabled, outcome); });
}

void GeneralSettingsViewModel::finishUpdate(bool enabled, const Outcome& outcome) {
  updating_ = false;
  if (outcome.failure) log_.error("Login item update failed: " + *outcome.failure);
  // A choice that came in meanwhile starts at once, and the outcome just finished is not shown:
  // state_ already stands for the newer choice. A failure has still been logged above.
  if (pending_) {
    const bool next = *pending_;
    // Emptied before the next update starts, or its finish would find the same choice and run it
    // again without end. The value is copied out first because reset() drops it.
    pending_.reset();
    startUpdate(next);
    return;
  }
  // The desired value is kept on failure too, so storedSettingsChanged() can tell whether the
  // choice has really changed since.
  state_ = outcome.failure ? HostStartupState::failed(enabled, outcome.status, *outcome.failure)
                           : HostStartupState::ready(enabled, outcome.status);
  groups_.settle();
}

QString GeneralSettingsViewModel::theme() const {
  // The three pickers keep no copy of their own: each read goes to the defaults, so a setter only
  // has to store the value and settle.
  return pickerValue(*environment_.defaults, HostAppearancePreferences::kThemeKey, HostAppearancePreferences::Theme::system);
}
void GeneralSettingsViewModel::setTheme(const QString& raw) {
  if (storePickerValue<HostAppearancePreferences::Theme>(*environment_.defaults, HostAppearancePreferences::kThemeKey, raw)) {
    groups_.settle();
  }
}
QString GeneralSettingsViewModel::menuBarIcon() const {
  return pickerValue(*environment_.defaults, HostAppearancePreferences::kMenuBarIconKey,
                     HostAppearancePreferences::MenuBarIcon::phone);
}
void GeneralSettingsViewModel::setMenuBarIcon(const QString& raw) {
  if (storePickerValue<HostAppearancePreferences::MenuBarIcon>(*environment_.defaults,
                                                               HostAppearancePreferences::kMenuBarIconKey, raw)) {
    groups_.settle();
  }
}
QString GeneralSettingsViewModel::tileDensity() const {
  return pickerValue(*environment_.defaults, HostAppearancePreferences::kTileDensityKey,
                     HostAppearancePreferences::TileDensity::comfortable);
}
void GeneralSettingsViewModel::setTileDensity(const QString& raw) {
  if (storePickerValue<HostAppearancePreferences::TileDensity>(*environment_.defaults,
                                                               HostAppearancePreferences::kTileDensityKey, raw)) {
    groups_.settle();
  }
}
bool GeneralSettingsViewModel::showDeviceNames() const {
  auto value = environment_.defaults->object(kShowDeviceNamesKey);
  const auto* flag = value ? std::get_if<bool>(&*value) : nullptr;
  // Names are shown unless a false is stored. A missing value or one of another type means true,
  // the reverse of storedLaunchAtLogin().
  return flag == nullptr || *flag;
}
void GeneralSettingsViewModel::setShowDeviceNames(bool show) {
  environment_.defaults->set(DefaultsValue(show), kShowDeviceNamesKey);
  groups_.settle();
}

void GeneralSettingsViewModel::setVisibilityMode(const QString& raw) {
  auto mode = fromRaw<HostAppVisibilityPreference::Mode>(raw.toStdString());
  // An unknown mode leaves the field, the stored value and the activation policy as they are.
  if (!mode) return;
  visibilityMode_ = raw;
  environment_.defaults->set(DefaultsValue(std::string(rawValue(*mode))), HostAppVisibilityPreference::kStorageKey);
  // The callback may be unset, which counts as no visible main window.
  const bool mainWindow = environment_.hasVisibleMainWindow && environment_.hasVisibleMainWindow();
  if (environment_.setActivationPolicy) {
    // The mode is read back from the defaults, so the set() above must come first or the rule
    // would work on the previous mode.
    environment_.setActivationPolicy(HostAppVisibilityPreference::windowRule(
        HostAppVisibilityPreference::currentMode(*environment_.defaults), mainWindow));
  }
  groups_.settle();
}

QString GeneralSettingsViewModel::visibilityFooterText() const {
  return qText(visibilityFooter(visibilityMode_.toStdString()));
}

// ---- ICE servers -----------------------------------------------------------

ICESettingsViewModel::ICESettingsViewModel(SettingsEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
  // Nothing is loaded yet: until appear() runs, the form shows the default configuration.
  groups_.track();
}

void ICESettingsViewModel::appear() {
  const auto shown = customServers();
  // Replaces the whole configuration, edits not yet saved included. The rows were copied above,
  // because afterwards there would be nothing left to compare with.
  config_ = environment_.iceStore->load();
  groups_.settle();
  // The same rows again would only rebuild the form.
  if (customServers() != shown) Q_EMIT customServerRowsChanged();
}

QString ICESettingsViewModel::provider() const { return qText(rawValue(config_.provider)); }

void ICESettingsViewModel::setProvider(const QString& raw) {
  auto provider = fromRaw<HostICEProvider>(raw.toStdString());
  // Provider, token fields and TTL are locked during a test. finishTest() saves config_ as it
  // stands then, so an edit in between would store values that were never tested.
  if (!provider || isTesting_) return;
  config_.provider = *provider;
  // The last result belongs to the settings before the switch, so its line is cleared.
  status_ = ICESaveStatus::idle();
  groups_.settle();
}

QString ICESettingsViewModel::tokenId() const { return qText(config_.cloudflareTokenId); }
void ICESettingsViewModel::setTokenId(const QString& text) {
  if (isTesting_) return;
  config_.cloudflareTokenId = text.toStdString();
  groups_.settle();
}
QString ICESettingsViewModel::apiToken() const { return qText(config_.cloudflareAPIToken); }
void ICESettingsViewModel::setApiToken(const QString& text) {
  if (isTesting_) return;
  config_.cloudflareAPIToken = text.toStdString();
  groups_.settle();
}

QString ICESettingsViewModel::ttlLabel() const {
  return QStringLiteral("TTL: %1s").arg(static_cast<qlonglong>(config_.cloudflareTTLSeconds));
}

void ICESettingsViewModel::stepTTL(int steps) {
  if (isTesting_) return;
  // However many steps are asked for, the result stays within 60 to 86400 seconds.
  config_.cloudflareTTLSeconds = steppedTTL(config_.cloudflareTTLSeconds, steps);
  groups_.settle();
}

QList<ICEServerRowValue> ICESettingsViewModel::customServers() const {
  QList<ICEServerRowValue> list;
  for (const auto& server : config_.customServers) {
    // Only the first URL is handed to the form; further ones stay in config_ and survive an edit.
    // Missing texts show as empty fields.
    list.push_back({.url = server.urls.empty() ? QString() : qText(server.urls.front()),
                    .username = qText(server.username.value_or("")),
                    .credential = qText(server.credential.value_or(""))});
  }
  return list;
}

void ICESettingsViewModel::addServer() {
  // The row starts with one empty URL, so it shows up in the form but does not enable Save until
  // that URL is filled in.
  config_.customServers.push_back(SessionICEServer{{""}, std::nullopt, std::nullopt});
  groups_.settle();
  Q_EMIT customServerRowsChanged();
}

void ICESettingsViewModel::removeServer(int index) {
  // An index that no longer fits the list, such as 2 with two rows left, is ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= config_.customServers.size()) return;
  config_.customServers.erase(config_.customServers.begin() + index);
  groups_.settle();
  Q_EMIT customServerRowsChanged();
}

void ICESettingsViewModel::editServer(int index, const QString& field, const QString& text) {
  if (index < 0 || static_cast<std::size_t>(index) >= config_.customServers.size()) return;
  // Starting at url lets the last branch below turn away unknown field names while "url" itself
  // passes through.
  ICEServerField which = ICEServerField::url;
  if (field == QStringLiteral("username")) {
    which = ICEServerField::username;
  } else if (field == QStringLiteral("credential")) {
    which = ICEServerField::credential;
  } else if (field != QStringLiteral("url")) {
    return;
  }
  auto& server = config_.customServers[static_cast<std::size_t>(index)];
  server = editedICEServer(server, which, text.toStdString());
  // customServerRowsChanged() is not emitted here: it makes the form rebuild its rows, the field
  // being edited included.
  groups_.settle();
}

// The qualified name picks the free function; without it the call would find this member, which
// takes no arguments.
bool ICESettingsViewModel::testAndSaveEnabled() const { return tessaran::testAndSaveEnabled(config_, isTesting_); }

QString ICESettingsViewModel::testButtonTitle() const {
  return isTesting_ ? QStringLiteral("Testing\u2026") : QStringLiteral("Test & Save");
}

bool ICESettingsViewModel::customSaveEnabled() const { return tessaran::customSaveEnabled(config_.customServers); }
QString ICESettingsViewModel::statusText() const { return qText(iceSaveStatusText(status_)); }
QString ICESettingsViewModel::statusSymbol() const { return qText(iceSaveStatusSymbol(status_)); }
QString ICESettingsViewModel::statusRole() const { return qText(iceSaveStatusRole(status_)); }

void ICESettingsViewModel::setStatus(ICESaveStatus status) {
  status_ = std::move(status);
  groups_.settle();
}

void ICESettingsViewModel::save() {
  try {
    environment_.iceStore->save(config_);
  } catch (const std::exception& error) {
    // The edits stay in the form after a failure, and the running host is not told to reload.
    setStatus(ICESaveStatus::error("Couldn't save: " + std::string(error.what())));
    return;
  }
  // What the store now holds: rows it dropped, and rows under none, are not servers.
  setStatus(ICESaveStatus::success(savedServerCount(environment_.iceStore->load())));
  // The reload comes after a successful save and nothing here waits for it, hence the empty
  // callback; finishTest() passes one that ends the testing state.
  if (environment_.reloadICEServers) environment_.reloadICEServers([] {});
}

void ICESettingsViewModel::testAndSave() {
  if (isTesting_) return;
  // Set before setStatus(), whose settle() then covers the button's new title and the status line
  // together.
  isTesting_ = true;
  setStatus(ICESaveStatus::info(std::string(kAskingMessage)));
  // The three values are captured as copies at the start. With the setters locked, they are also
  // the ones that finishTest() saves.
  runThenDeliver(
      environment_, this,
      [id = config_.cloudflareTokenId, token = config_.cloudflareAPIToken, ttl = config_.cloudflareTTLSeconds,
       settings = environment_.cloudflare] { return CloudflareTURNTester::test(id, token, ttl, std::nullopt, settings); },
      [](ICESettingsViewModel& self, CloudflareTURNTester::Result result) { self.finishTest(result); });
}

void ICESettingsViewModel::finishTest(const CloudflareTURNTester::Result& result) {
  if (const auto* error = std::get_if<CloudflareTURNTester::TestError>(&result)) {
    // Cleared before setStatus() on each failure path, so the form is open for edits again when
    // the error appears.
    isTesting_ = false;
    setStatus(ICESaveStatus::error(error->description()));
    return;
  }
  try {
    environment_.iceStore->save(config_);
  } catch (const std::exception& error) {
    isTesting_ = false;
    setStatus(ICESaveStatus::error("Test passed but save failed: " + std::string(error.what())));
    return;
  }
  // Counts the servers the test returned. savedServerCount() would not do here, as it gives 0 for
  // any provider but custom.
  const auto count = static_cast<std::int64_t>(std::get<std::vector<SessionICEServer>>(result).size());
  setStatus(ICESaveStatus::success(count));
  // Ends the testing state. The reload may call back after the pane has closed, when the guard is
  // null and there is nothing left to update.
  auto finish = [guard = QPointer<ICESettingsViewModel>(this)] {
    if (guard.isNull()) return;
    guard->isTesting_ = false;
    guard->groups_.settle();
  };
  // Until the reload reports back, the button keeps its "Testing…" title beside the success line.
  // With no reload callback, finish must run here, or the form would stay locked.
  if (environment_.reloadICEServers) {
    environment_.reloadICEServers(std::move(finish));
  } else {
    finish();
  }
}

// ---- Network ---------------------------------------------------------------

NetworkSettingsViewModel::NetworkSettingsViewModel(SettingsEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
  serveEnabled_ = tailscaleServeEnabledSetting(*environment_.defaults);
  publicPort_ = tailscaleServePortSetting(*environment_.defaults);
  groups_.track();
}

void NetworkSettingsViewModel::setServeEnabled(bool enabled) {
  serveEnabled_ = enabled;
  environment_.defaults->set(DefaultsValue(enabled), SettingsKeys::kTailscaleServeEnabled);
  groups_.settle();
}

QString NetworkSettingsViewModel::publicPortLabelText() const {
  // The cast suits the range that stepPort() keeps, 1 to 65535.
  return qText(publicPortLabel(static_cast<std::uint16_t>(publicPort_)));
}

void NetworkSettingsViewModel::stepPort(int steps) {
  if (!serveEnabled_) return;
  // At 65535 a step up stays at 65535, and at 1 a step down gives 0 and so 1. The next line then
  // returns without storing or settling.
  const int moved = std::clamp(publicPort_ + steps, 1, 65535);
  if (moved == publicPort_) return;
  publicPort_ = moved;
  environment_.defaults->set(DefaultsValue(static_cast<std::int64_t>(moved)), SettingsKeys::kTailscaleServePort);
  groups_.settle();
}

QString NetworkSettingsViewModel::openButtonTitle() const {
  return isOpening_ ? QStringLiteral("Opening\u2026") : QStringLiteral("Open Network Settings\u2026");
}

void NetworkSettingsViewModel::openNetworkSettings() {
  if (isOpening_) return;
  // Set and settled before the work is handed over, so the title changes at once and a second
  // click is turned away above.
  isOpening_ = true;
  groups_.settle();
  runThenDeliver(
      environment_, this,
      [permissions = environment_.hostPermissions] {
        return permissions.openSystemSettings(HostSystemSettingsPane::network);
      },
      [](NetworkSettingsViewModel& self, bool opened) {
        // Cleared whether or not the settings opened, so the button works again; a failure goes
        // only to the log.
        self.isOpening_ = false;
        if (!opened) self.log_.warning("failed to open system settings pane=network");
        self.groups_.settle();
      });
}

// ---- Permissions -----------------------------------------------------------

PermissionsSettingsViewModel::PermissionsSettingsViewModel(SettingsEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
  // The timers only get their intervals here; they run between appear() and disappear().
  statusPoll_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kStatusPollInterval));
  verificationPoll_.setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kVerificationPollInterval));
  connect(&statusPoll_, &QTimer::timeout, this, [this] { refreshScreenRecordingStatus(); });
  connect(&verificationPoll_, &QTimer::timeout, this, [this] { reverifyScreenRecording(); });
  groups_.track();
}

void PermissionsSettingsViewModel::appear() {
  // Both checks run right away, because a timer first fires after a full interval.
  refreshScreenRecordingStatus();
  reverifyScreenRecording();
  statusPoll_.start();
  verificationPoll_.start();
}

void PermissionsSettingsViewModel::disappear() {
  // This stops further checks only. A verification already started still delivers its answer while
  // the view model lives.
  statusPoll_.stop();
  verificationPoll_.stop();
}

void PermissionsSettingsViewModel::activated() {
  // Checks at once instead of at the next tick, so a permission changed elsewhere shows soon after
  // the return. The timers are left as they are.
  refreshScreenRecordingStatus();
  reverifyScreenRecording();
}

HostPermissionStatus PermissionsSettingsViewModel::displayedStatus() const {
  // The client is asked only while nothing else answers.
  const bool asksClient = !verified_ && state_.loading;
  // The unavailable here is only a filler: effectiveScreenRecordingStatus() does not reach it once
  // a verified or polled answer exists.
  const HostPermissionStatus synchronous =
      asksClient ? environment_.hostPermissions.screenRecordingStatus() : HostPermissionStatus::unavailable;
  return effectiveScreenRecordingStatus(verified_, state_, synchronous);
}

// Badge, tone, buttons and title all go through displayedStatus(), so for the same state they
// describe the same status.
QString PermissionsSettingsViewModel::badge() const { return qText(permissionPresentation(displayedStatus()).badge); }
QString PermissionsSettingsViewModel::tone() const { return qText(permissionPresentation(displayedStatus()).tone); }
bool PermissionsSettingsViewModel::showsRepairButtons() const {
  return permissionPresentation(displayedStatus()).showsRepairButtons;
}
QString PermissionsSettingsViewModel::primaryTitle() const {
  return qText(permissionPresentation(displayedStatus()).primaryTitle);
}
QString PermissionsSettingsViewModel::message() const {
  return state_.message && !state_.loading ? qText(*state_.message) : QString();
}

void PermissionsSettingsViewModel::setReady(HostPermissionStatus status, std::optional<std::string> message) {
  // The false ends the loading phase; from then on displayedStatus() no longer asks the client.
  state_ = {false, status, std::move(message)};
  groups_.settle();
}

void PermissionsSettingsViewModel::refreshScreenRecordingStatus() {
  // A poll passes the current message on, or the next tick would wipe lines such as "Diagnostics
  // copied." soon after they appear.
  setReady(environment_.hostPermissions.screenRecordingStatus(), state_.loading ? std::nullopt : state_.message);
}

void PermissionsSettingsViewModel::reverifyScreenRecording() {
  // A verification reads the display; polls never stack up behind a slow one.
  if (verifying_) return;
  verifying_ = true;
  runThenDeliver(
      environment_, this, [permissions = environment_.hostPermissions] { return permissions.verifyScreenRecording(); },
      [](PermissionsSettingsViewModel& self, HostPermissionStatus status) {
        // From the first answer on, verified_ takes priority over what the polls bring, until a
        // later verification replaces it.
        self.verifying_ = false;
        self.verified_ = status;
        self.groups_.settle();
      });
}

void PermissionsSettingsViewModel::primaryAction() {
  if (busy()) return;
  // Follows the button's title, which is "Open Settings" for an allowed status and "Request
  // Access" for the others.
  if (displayedStatus() == HostPermissionStatus::allowed) {
    openSettings();
    return;
  }
  isRequesting_ = true;
  groups_.settle();
  runThenDeliver(
      environment_, this, [permissions = environment_.hostPermissions] { return permissions.requestScreenRecording(); },
      [](PermissionsSettingsViewModel& self, HostPermissionStatus answered) {
        self.isRequesting_ = false;
        self.log_.info("screen recording permission action status=" + std::string(rawValue(answered)));
        // The message tells how the request was answered, while the status is read anew from the
        // client. An earlier verified_ still decides the badge until the next verification.
        self.setReady(self.environment_.hostPermissions.screenRecordingStatus(),
                      std::string(requestOutcomeMessage(answered)));
      });
}

void PermissionsSettingsViewModel::openSettings() {
  if (busy()) return;
  isOpeningSettings_ = true;
  groups_.settle();
  runThenDeliver(
      environment_, this,
      [permissions = environment_.hostPermissions] {
        return permissions.openSystemSettings(HostSystemSettingsPane::screenRecording);
      },
      [](PermissionsSettingsViewModel& self, bool opened) {
        self.isOpeningSettings_ = false;
        // Stays empty when the settings opened, which clears the line left by an earlier action.
        std::optional<std::string> message;
        if (!opened) {
          self.log_.warning("failed to open system settings pane=screenRecording");
          message = "This desktop has no Screen Recording setting to open: capture needs the display that shows the simulators, "
                    "without TESSARAN_SCREEN_CAPTURE_DENY=1.";
        }
        self.setReady(self.environment_.hostPermissions.screenRecordingStatus(), std::move(message));
      });
}

void PermissionsSettingsViewModel::copyDiagnostics() {
  // With no report function the flag must not be set, since only that function's callback clears
  // it.
  if (isCopying_ || !environment_.diagnosticsReport) return;
  isCopying_ = true;
  groups_.settle();
  // The report is given the status the pane shows. Its callback may come after the pane has
  // closed, so it holds a guarded pointer and not this.
  environment_.diagnosticsReport(
      std::string(rawValue(displayedStatus())), [guard = QPointer<PermissionsSettingsViewModel>(this)](std::string report) {
        if (guard.isNull()) return;
        if (guard->environment_.copyToClipboard) guard->environment_.copyToClipboard(report);
        guard->isCopying_ = false;
        guard->setReady(guard->environment_.hostPermissions.screenRecordingStatus(), "Diagnostics copied.");
      });
}

void PermissionsSettingsViewModel::quitAndReopen() {
  if (environment_.relaunch) environment_.relaunch();
}

// ---- Developer -------------------------------------------------------------

DeveloperSettingsViewModel::DeveloperSettingsViewModel(SettingsEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
  groups_.track();
}

QString DeveloperSettingsViewModel::buildChannel() const {
  return qText(rawValue(environment_.buildEnvironment.current()));
}

QString DeveloperSettingsViewModel::appFolder() const { return QCoreApplication::applicationDirPath(); }

QString DeveloperSettingsViewModel::resetFailure() const { return resetFailure_ ? qText(*resetFailure_) : QString(); }

void DeveloperSettingsViewModel::showOnboardingAgain() {
  log_.info("show onboarding again \u2014 wiping host onboarding progress and opening window");
  // Stored before the timer is started, so the progress is already back at "notStarted" when the
  // window opens.
  environment_.defaults->set(DefaultsValue(std::string("notStarted")), kOnboardingProgressKey);
  // Not tied to the pane: the window opens even when settings closes meanwhile.
  QTimer::singleShot(kOnboardingDelay, QCoreApplication::instance(),
                     [setPolicy = environment_.setActivationPolicy, open = environment_.openWindow] {
                       // Both functions were copied into the timer and either may be unset. The
                       // policy is changed before the window is opened.
                       if (setPolicy) setPolicy(HostActivationPolicy::regular);
                       if (open) open("onboarding");
                     });
}

void DeveloperSettingsViewModel::runReset() {
  // A second reset is ignored until the first has delivered its result.
  if (resetRunning_) return;
  resetRunning_ = true;
  groups_.settle();
  // appReset() is called while the capture is built, so the work carries the resulting object and
  // needs nothing from this view model.
  runThenDeliver(
      environment_, this,
      [reset = environment_.appReset]() -> std::optional<std::string> {
        try {
          reset.reset();
          return std::nullopt;
        } catch (const std::exception& error) {
          // The exception is turned into a text here, so that a failure travels to the view model
          // as an ordinary result.
          return std::string(error.what());
        }
      },
      [](DeveloperSettingsViewModel& self, std::optional<std::string> failure) {
        self.resetRunning_ = false;
        if (failure) self.log_.error("factory reset failed: " + *failure);
        // A success stores an empty value and so clears the failure of an earlier try. The log
        // line must come first, as the move gives the text away.
        self.resetFailure_ = std::move(failure);
        self.groups_.settle();
      });
}

}  // namespace tessaran
