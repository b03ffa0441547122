// settings_view_models.h: the settings window's state and actions, one view
// model per pane (HostSettingsView's tabs) plus the window's own. QML only
// lays out and binds; every text and enabled flag comes from here, decided
// by the rules in settings_rules.h.
//
// Main thread only. Anything that may block (the Cloudflare test, the login
// item and keep-alive unit, the permission checks that read the display,
// opening settings, the factory reset) runs through SettingsEnvironment's
// runInBackground, and its result comes back queued to the main thread;
// a view model destroyed meanwhile drops the result. Secrets (the API token,
// custom credentials) live in the view models' memory and the secret store
// only: no log line, status line or defaults key carries them.
//
//   SettingsEnvironment environment = ...;            // live: desktop_front_end.cpp
//   ICESettingsViewModel ice(environment);
//   ice.appear();  ice.setProvider("cloudflare");  ice.testAndSave();
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_app/cloudflare_turn_tester.h"
#include "host_app/host_ice_preferences_store.h"
#include "host_app/host_launch_agent.h"
#include "host_app/host_window_surface.h"
#include "host_app/ui/property_groups.h"
#include "host_app/ui/settings_payloads.h"
#include "host_app/ui/settings_rules.h"
#include "host_app/ui/stored_settings_watch.h"
#include "logging/log.h"
#include "system_clients/system_clients.h"

namespace tessaran {

class UserDefaultsBacking;

// Everything the panes reach beyond their own state. Callbacks named "done"
// run on the main thread.
struct SettingsEnvironment {
  std::shared_ptr<UserDefaultsBacking> defaults;
  std::shared_ptr<HostICEPreferencesStore> iceStore;
  CloudflareTurnSettings cloudflare;
  LoginItemClient loginItem;
  std::shared_ptr<const HostLaunchAgentManager> launchAgentManager;
  HostPermissionsClient hostPermissions;
  AppResetService appReset;
  BuildEnvironmentClient buildEnvironment;
  std::filesystem::path windowStatePath;
  // Files other processes may change under an open pane: the defaults file,
  // the login item's autostart entry.
  std::vector<std::filesystem::path> watchedFiles;

  // Runs `job` off the main thread.
  std::function<void(std::function<void()> job)> runInBackground;
  // Runs `job` on the main thread later; any thread may call it.
  std::function<void(std::function<void()> job)> postToMain;

  std::function<void(std::function<void()> done)> reloadICEServers;
  std::function<void(std::string screenRecording, std::function<void(std::string report)> done)> diagnosticsReport;
  std::function<void(const std::string& text)> copyToClipboard;
  std::function<void(std::string_view windowID)> openWindow;
  std::function<bool()> hasVisibleMainWindow;
  std::function<void(HostActivationPolicy)> setActivationPolicy;
  // Quit & Reopen.
  std::function<void()> relaunch;
};

// Runs `work` off the main thread, then `deliver(owner, result)` on the main
// thread only while `owner` still exists. The guard is made here, on the main
// thread; the worker only copies it.
template <class Owner, class Work, class Deliver>
void runThenDeliver(const SettingsEnvironment& environment, Owner* owner, Work work, Deliver deliver) {
  QPointer<Owner> guard(owner);
  auto post = environment.postToMain;
  environment.runInBackground([guard, post, work = std::move(work), deliver = std::move(deliver)]() mutable {
    auto result = work();
    post([guard, deliver, result = std::move(result)]() mutable {
      if (!guard.isNull()) deliver(*guard, std::move(result));
    });
  });
}

class SettingsWindowViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  // In tab order.
  Q_PROPERTY(QList<tessaran::SettingsSectionValue> sections READ sections NOTIFY sectionsChanged)
  // The selection as read (raw value of a case), and the tab whose pane shows.
  Q_PROPERTY(QString selectedSection READ selectedSection WRITE setSelectedSection NOTIFY selectionChanged)
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY selectionChanged)

 public:
  explicit SettingsWindowViewModel(SettingsEnvironment environment, QObject* parent = nullptr);

  QList<SettingsSectionValue> sections() const;
  QString selectedSection() const;
  // The shown tab: a selection whose tab is hidden shows the first one, the stored text unchanged.
  int currentIndex() const;
  void setSelectedSection(const QString& raw);
  Q_INVOKABLE void selectIndex(int index);
  std::vector<SettingsSection> visibleSections() const;

 Q_SIGNALS:
  void sectionsChanged();
  void selectionChanged();

 private:
  SettingsEnvironment environment_;
  std::string stored_;
  PropertyGroups groups_{*this,
                         {&SettingsWindowViewModel::sectionsChanged, &SettingsWindowViewModel::selectionChanged}};
};

class GeneralSettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY startupChanged)
  Q_PROPERTY(bool launchAtLoginEnabled READ launchAtLoginEnabled NOTIFY startupChanged)
  Q_PROPERTY(QString startupCaption READ startupCaptionText NOTIFY startupChanged)
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY startupChanged)
  Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY appearanceChanged)
  Q_PROPERTY(QString menuBarIcon READ menuBarIcon WRITE setMenuBarIcon NOTIFY appearanceChanged)
  Q_PROPERTY(QString tileDensity READ tileDensity WRITE setTileDensity NOTIFY appearanceChanged)
  Q_PROPERTY(bool showDeviceNames READ showDeviceNames WRITE setShowDeviceNames NOTIFY appearanceChanged)
  Q_PROPERTY(QString visibilityMode READ visibilityMode WRITE setVisibilityMode NOTIFY visibilityChanged)
  Q_PROPERTY(QString visibilityFooter READ visibilityFooterText NOTIFY visibilityChanged)

 public:
  static constexpr std::string_view kShowDeviceNamesKey = "tessaran.host.appearance.showDeviceNames";

  explicit GeneralSettingsViewModel(SettingsEnvironment environment, QObject* parent = nullptr);

  // The section was shown: the stored choice and the login item's status.
  Q_INVOKABLE void appear();
  // Something stored changed while the pane is open (here or in another
  // process): the pickers show the stored values again, and the startup
  // toggle and caption follow the stored choice and the login item, unless
  // an update of our own is running (its end shows the outcome).
  void storedSettingsChanged();

  const HostStartupState& state() const { return state_; }
  bool launchAtLogin() const;
  bool launchAtLoginEnabled() const { return state_.phase != HostStartupState::Phase::loading; }
  QString startupCaptionText() const;
  QString failureMessage() const;
  // Stores the choice at once; the login item and keep-alive unit follow, one
  // update at a time: a change during an update waits, and only the latest runs.
  void setLaunchAtLogin(bool enabled);
  bool updating() const { return updating_; }

  QString theme() const;
  void setTheme(const QString& raw);
  QString menuBarIcon() const;
  void setMenuBarIcon(const QString& raw);
  QString tileDensity() const;
  void setTileDensity(const QString& raw);
  bool showDeviceNames() const;
  void setShowDeviceNames(bool show);
  QString visibilityMode() const { return visibilityMode_; }
  void setVisibilityMode(const QString& raw);
  QString visibilityFooterText() const;

 Q_SIGNALS:
  void startupChanged();
  void appearanceChanged();
  void visibilityChanged();

 private:
  struct Outcome {
    LoginItemStatus status = LoginItemStatus::disabled;
    std::optional<std::string> failure;
  };
  void startUpdate(bool enabled);
  void finishUpdate(bool enabled, const Outcome& outcome);
  bool storedLaunchAtLogin() const;

  SettingsEnvironment environment_;
  HostStartupState state_;
  bool updating_ = false;
  std::optional<bool> pending_;
  QString visibilityMode_;
  Log log_{"host-settings"};
  StoredSettingsWatch watch_;
  PropertyGroups groups_{*this,
                         {&GeneralSettingsViewModel::startupChanged, &GeneralSettingsViewModel::appearanceChanged,
                          &GeneralSettingsViewModel::visibilityChanged}};
};

class ICESettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(QString provider READ provider WRITE setProvider NOTIFY formChanged)
  Q_PROPERTY(QString tokenId READ tokenId WRITE setTokenId NOTIFY formChanged)
  Q_PROPERTY(QString apiToken READ apiToken WRITE setApiToken NOTIFY formChanged)
  Q_PROPERTY(int ttlSeconds READ ttlSeconds NOTIFY formChanged)
  Q_PROPERTY(QString ttlLabel READ ttlLabel NOTIFY formChanged)
  // In list order.
  Q_PROPERTY(QList<tessaran::ICEServerRowValue> customServers READ customServers NOTIFY formChanged)
  // The same rows, announced only when rows come or go or reading the stored
  // servers again changes them: the form's rows are built from this, so an
  // edit keeps the row being typed into (and its focus) in place.
  Q_PROPERTY(QList<tessaran::ICEServerRowValue> customServerRows READ customServers NOTIFY customServerRowsChanged)
  Q_PROPERTY(bool isTesting READ isTesting NOTIFY actionsChanged)
  Q_PROPERTY(bool testAndSaveEnabled READ testAndSaveEnabled NOTIFY actionsChanged)
  Q_PROPERTY(QString testButtonTitle READ testButtonTitle NOTIFY actionsChanged)
  Q_PROPERTY(bool customSaveEnabled READ customSaveEnabled NOTIFY actionsChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
  Q_PROPERTY(QString statusSymbol READ statusSymbol NOTIFY statusChanged)
  Q_PROPERTY(QString statusRole READ statusRole NOTIFY statusChanged)

 public:
  static constexpr std::string_view kAskingMessage = "Asking Cloudflare for TURN credentials\u2026";

  explicit ICESettingsViewModel(SettingsEnvironment environment, QObject* parent = nullptr);

  // The section was shown: the stored configuration replaces the form.
  Q_INVOKABLE void appear();

  const HostICEConfiguration& configuration() const { return config_; }
  const ICESaveStatus& status() const { return status_; }
  QString provider() const;
  void setProvider(const QString& raw);
  QString tokenId() const;
  void setTokenId(const QString& text);
  QString apiToken() const;
  void setApiToken(const QString& text);
  int ttlSeconds() const { return static_cast<int>(config_.cloudflareTTLSeconds); }
  QString ttlLabel() const;
  Q_INVOKABLE void stepTTL(int steps);
  QList<ICEServerRowValue> customServers() const;
  Q_INVOKABLE void addServer();
  Q_INVOKABLE void removeServer(int index);
  // field: "url", "username" or "credential".
  Q_INVOKABLE void editServer(int index, const QString& field, const QString& text);
  bool isTesting() const { return isTesting_; }
  bool testAndSaveEnabled() const;
  QString testButtonTitle() const;
  bool customSaveEnabled() const;
  QString statusText() const;
  QString statusSymbol() const;
  QString statusRole() const;

  Q_INVOKABLE void save();
  Q_INVOKABLE void testAndSave();

 Q_SIGNALS:
  void formChanged();
  void actionsChanged();
  void statusChanged();
  void customServerRowsChanged();

 private:
  void finishTest(const CloudflareTURNTester::Result& result);
  void setStatus(ICESaveStatus status);

  SettingsEnvironment environment_;
  HostICEConfiguration config_;
  ICESaveStatus status_;
  bool isTesting_ = false;
  PropertyGroups groups_{*this,
                         {&ICESettingsViewModel::formChanged, &ICESettingsViewModel::actionsChanged,
                          &ICESettingsViewModel::statusChanged}};
};

class NetworkSettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(bool serveEnabled READ serveEnabled WRITE setServeEnabled NOTIFY serveChanged)
  Q_PROPERTY(int publicPort READ publicPort NOTIFY serveChanged)
  Q_PROPERTY(QString publicPortLabel READ publicPortLabelText NOTIFY serveChanged)
  Q_PROPERTY(bool isOpening READ isOpening NOTIFY openingChanged)
  Q_PROPERTY(QString openButtonTitle READ openButtonTitle NOTIFY openingChanged)

 public:
  explicit NetworkSettingsViewModel(SettingsEnvironment environment, QObject* parent = nullptr);

  bool serveEnabled() const { return serveEnabled_; }
  void setServeEnabled(bool enabled);
  int publicPort() const { return publicPort_; }
  QString publicPortLabelText() const;
  // Moves within 1…65535 and stores the port as a number.
  Q_INVOKABLE void stepPort(int steps);
  bool isOpening() const { return isOpening_; }
  QString openButtonTitle() const;
  Q_INVOKABLE void openNetworkSettings();

 Q_SIGNALS:
  void serveChanged();
  void openingChanged();

 private:
  SettingsEnvironment environment_;
  bool serveEnabled_ = true;
  int publicPort_ = 443;
  bool isOpening_ = false;
  Log log_{"host-network-settings"};
  PropertyGroups groups_{*this, {&NetworkSettingsViewModel::serveChanged, &NetworkSettingsViewModel::openingChanged}};
};

class PermissionsSettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(QString badge READ badge NOTIFY statusChanged)
  Q_PROPERTY(QString tone READ tone NOTIFY statusChanged)
  Q_PROPERTY(bool showsRepairButtons READ showsRepairButtons NOTIFY statusChanged)
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY statusChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY activityChanged)
  Q_PROPERTY(bool isCopyingDiagnostics READ isCopyingDiagnostics NOTIFY activityChanged)
  Q_PROPERTY(QString message READ message NOTIFY statusChanged)

 public:
  static constexpr auto kStatusPollInterval = std::chrono::seconds(1);
  static constexpr auto kVerificationPollInterval = std::chrono::seconds(2);

  explicit PermissionsSettingsViewModel(SettingsEnvironment environment, QObject* parent = nullptr);

  // Shown: both polls start with an immediate pass; hidden: both stop.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void disappear();
  // The window became active again.
  Q_INVOKABLE void activated();

  HostPermissionStatus displayedStatus() const;
  const PermissionsState& state() const { return state_; }
  QString badge() const;
  QString tone() const;
  bool showsRepairButtons() const;
  QString primaryTitle() const;
  bool busy() const { return isRequesting_ || isOpeningSettings_; }
  bool isCopyingDiagnostics() const { return isCopying_; }
  QString message() const;

  void refreshScreenRecordingStatus();
  void reverifyScreenRecording();
  Q_INVOKABLE void primaryAction();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void copyDiagnostics();
  Q_INVOKABLE void quitAndReopen();

 Q_SIGNALS:
  void statusChanged();
  void activityChanged();

 private:
  void setReady(HostPermissionStatus status, std::optional<std::string> message);

  SettingsEnvironment environment_;
  PermissionsState state_;
  std::optional<HostPermissionStatus> verified_;
  bool isRequesting_ = false;
  bool isOpeningSettings_ = false;
  bool isCopying_ = false;
  bool verifying_ = false;
  QTimer statusPoll_;
  QTimer verificationPoll_;
  Log log_{"host-settings"};
  PropertyGroups groups_{*this,
                         {&PermissionsSettingsViewModel::statusChanged,
                          &PermissionsSettingsViewModel::activityChanged}};
};

class DeveloperSettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the app")
  Q_PROPERTY(QString buildChannel READ buildChannel CONSTANT)
  Q_PROPERTY(bool resetRunning READ resetRunning NOTIFY resetChanged)
  Q_PROPERTY(QString resetFailure READ resetFailure NOTIFY resetChanged)
  // Where the owner starts the app again after a reset: the folder of the running program.
  Q_PROPERTY(QString appFolder READ appFolder CONSTANT)

 public:
  static constexpr std::string_view kOnboardingProgressKey = "tessaran.onboarding.host.progress";
  static constexpr auto kOnboardingDelay = std::chrono::milliseconds(80);

  explicit DeveloperSettingsViewModel(SettingsEnvironment environment, QObject* parent = nullptr);

  QString buildChannel() const;
  bool resetRunning() const { return resetRunning_; }
  QString resetFailure() const;
  QString appFolder() const;
  Q_INVOKABLE void showOnboardingAgain();
  // The alert's "Reset".
  Q_INVOKABLE void runReset();

 Q_SIGNALS:
  void resetChanged();

 private:
  SettingsEnvironment environment_;
  bool resetRunning_ = false;
  std::optional<std::string> resetFailure_;
  Log log_{"host-developer-settings"};
  PropertyGroups groups_{*this, {&DeveloperSettingsViewModel::resetChanged}};
};

}  // namespace tessaran
