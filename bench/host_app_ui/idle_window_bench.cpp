// What an idle window costs: the main window on each of its panes, and the
// tray popup, shown on an X display with nothing changing (the runtime's
// snapshot published again every second, as the runtime does, the two
// simulators' thumbnails the same at every read). For each, after a settling
// time, the CPU seconds of the whole process (render threads included) and
// the frames drawn over the measured time, and the resident memory after it.
// Then, for the choice of backend, the same with one simulator's screen
// changing between thumbnail reads. Last, the settings window on its
// Permissions pane, whose once-a-second check reads the X display.
//
//   scripts/idle-cpu [seconds]        # Xvfb, both Qt Quick backends
//   DISPLAY=:5 tessaran_bench_host_app_ui_idle_window 30
//
// The Qt Quick backend is the app's own choice (chooseQuickBackend()), or
// QT_QUICK_BACKEND when set ("software"; "opengl" for the default one).
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QQmlEngine>
#include <QQuickView>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/design_system_engine.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "host_app/ui/null_menu_bar_actions.h"
#include "host_app/ui/quick_backend.h"
#include "host_app/host_ice_preferences_store.h"
#include "host_app/host_permissions.h"
#include "host_app/ui/settings_models.h"
#include "host_app/ui/workspace_fakes.h"
#include "host_app/ui/workspace_view_models.h"
#include "platform/defaults/user_defaults.h"
#include "platform/secrets/memory_secret_store.h"

namespace tessaran {
namespace {

using Values = HostRuntimeValues;
using testing::pngBytes;
using testing::simulator;

// The process's resident memory, in MiB.
double residentMiB() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double processCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs the event loop for `milliseconds`.
void runFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

// The runtime's answers, all the same at every call.
class StillActions final : public WorkspaceActions {
 public:
  void setPairingEnabled(bool) override {}
  void regeneratePairingCode() override {}
  void setBindMode(HostNetworkBinding) override {}
  void restart() override {}
  void diagnosticsReport(std::string, std::function<void(std::string)> done) override { done({}); }
  void updateClientRole(std::string, HostClientRole) override {}
  void revokeClient(std::string) override {}
  void fetchTargets(std::function<void(std::optional<std::vector<SimulatorTargetSummary>>, std::string)> done)
      override {
    done(std::vector<SimulatorTargetSummary>{simulator("SIM-A", "iPhone 17 Pro"), simulator("SIM-B", "iPad Air")}, "");
  }
  void simulatorAccess(std::vector<std::string> udids,
                       std::function<void(std::map<std::string, HostSimulatorAccess>)> done) override {
    std::map<std::string, HostSimulatorAccess> access;
    for (const auto& udid : udids) access[udid] = HostSimulatorAccess{};
    done(std::move(access));
  }
  void setSimulatorAccess(std::string, HostSimulatorAccess, std::function<void(bool)> done) override { done(true); }
  void disconnectSimulator(std::string) override {}
  void setThumbnailUpdatesEnabled(bool) override {}
  void thumbnails(std::vector<std::string>,
                  std::function<void(std::map<std::string, std::vector<std::uint8_t>>)> done) override {
    if (changing) {
      // A simulator whose screen changes between reads.
      flip_ = !flip_;
      thumbnails_["SIM-A"] = pngBytes(flip_ ? Qt::darkCyan : Qt::darkYellow);
    }
    done(thumbnails_);
  }
  void sampleSessionStats() override {}
  void copyToClipboard(const std::string&) override {}
  bool openApplication(const std::string&) override { return false; }
  void openScreenRecordingSettings() override {}
  HostPermissionStatus screenRecordingStatus() override { return HostPermissionStatus::allowed; }
  void openSettingsWindow() override {}

  bool changing = false;

 private:
  bool flip_ = false;
  std::map<std::string, std::vector<std::uint8_t>> thumbnails_{{"SIM-A", pngBytes(Qt::darkCyan)},
                                                               {"SIM-B", pngBytes(Qt::darkMagenta)}};
};

Values::Snapshot runningSnapshot() {
  Values::Snapshot snapshot = testing::buildBoxSnapshot();
  snapshot.pairedClients.push_back(testing::pairedPhone("client-1", "Ana's phone", std::chrono::hours(2)));
  return snapshot;
}

// The settings panes' surroundings with the live screen-recording check on
// DISPLAY and workers on Qt's pool; nothing else is reached while idle.
SettingsEnvironment displaySettingsEnvironment(std::shared_ptr<InMemoryUserDefaults> defaults,
                                               std::shared_ptr<HostICEPreferencesStore> iceStore,
                                               std::filesystem::path windowStatePath) {
  return {
      .defaults = std::move(defaults),
      .iceStore = std::move(iceStore),
      .loginItem = {.status = [] { return LoginItemStatus::disabled; },
                    .setEnabled = [](bool) { return LoginItemStatus::disabled; }},
      .hostPermissions = liveHostPermissionsClient(),
      .appReset = {.reset = [] {}},
      .buildEnvironment = {[] { return BuildEnvironment::testFlight; }},
      .windowStatePath = std::move(windowStatePath),
      .runInBackground = [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); },
      .postToMain =
          [](std::function<void()> job) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
          },
      .reloadICEServers = [](std::function<void()> done) { done(); },
      .diagnosticsReport = [](std::string, std::function<void(std::string)> done) { done({}); },
      .copyToClipboard = [](const std::string&) {},
      .openWindow = [](std::string_view) {},
      .hasVisibleMainWindow = [] { return false; },
      .setActivationPolicy = {},
      .relaunch = [] {},
  };
}

// An item by its object name, through the visual tree (tabs are not the window's QObject children).
QQuickItem* findItem(QQuickWindow& window, const char* name) {
  std::vector<QQuickItem*> pending{window.contentItem()};
  while (!pending.empty()) {
    QQuickItem* next = pending.back();
    pending.pop_back();
    if (next->objectName() == QLatin1String(name)) return next;
    for (auto* child : next->childItems()) pending.push_back(child);
  }
  return nullptr;
}

// Frames a window draws (counted on whichever thread renders).
struct FrameCount {
  explicit FrameCount(QQuickWindow& window) {
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [this] { ++frames; }, Qt::DirectConnection);
  }
  std::atomic<long> frames{0};
};

void measure(const char* what, QQuickWindow& window, const FrameCount& count, int settleMs, int seconds) {
  runFor(settleMs);
  const long framesBefore = count.frames.load();
  const double before = processCPUSeconds();
  runFor(seconds * 1000);
  const double cpu = processCPUSeconds() - before;
  const long frames = count.frames.load() - framesBefore;
  const bool software =
      window.rendererInterface() && window.rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
  std::printf("%-44s %-8s %6.2f s CPU %5.1f %% of a core %6ld frames %6.0f MiB\n", what,
              software ? "software" : "opengl", cpu, 100.0 * cpu / seconds, frames, residentMiB());
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  QApplication application(argc, argv);
  chooseQuickBackend();
  initDesktopResources();
  QQmlEngine engine;
  AppTokens tokens;
  installDesignSystem(engine, tokens);
  StillActions actions;
  InMemoryUserDefaults defaults;
  testing::WorkspaceScene scene(engine, actions, defaults);
  WorkspaceViewModel& workspace = *scene.model;
  NullMenuBarActions menuActions;
  MenuBarViewModel menuBar(menuActions, defaults);

  const auto snapshot = runningSnapshot();
  workspace.setSnapshot(snapshot);
  menuBar.setSnapshot(snapshot);
  // The runtime publishes its snapshot every second, changed or not.
  QTimer republish;
  republish.setInterval(1000);
  QObject::connect(&republish, &QTimer::timeout, [&] {
    workspace.setSnapshot(snapshot);
    menuBar.setSnapshot(snapshot);
  });
  republish.start();

  QString error;
  std::unique_ptr<QQuickWindow> main = testing::createWorkspaceWindow(engine, workspace, error);
  if (!main) {
    std::fprintf(stderr, "the main window did not build: %s\n", qPrintable(error));
    return 1;
  }
  FrameCount mainFrames(*main);
  main->show();
  main->requestActivate();
  // The first settling time lets the status dot's breaths at the window's
  // first show pass; then each pane settles its thumbnails and layout.
  runFor(10000);
  for (const char* pane : {"simulators", "devices", "connect"}) {
    workspace.setDestination(QString::fromLatin1(pane));
    measure((std::string("main window: ") + pane).c_str(), *main, mainFrames, 3000, seconds);
  }
  // Not idle: one simulator's screen changes between the reads every 2 s.
  workspace.setDestination(QStringLiteral("simulators"));
  actions.changing = true;
  measure("main window: simulators, one screen moving", *main, mainFrames, 3000, seconds);
  actions.changing = false;
  main->hide();

  QQuickView popup(&engine, nullptr);
  popup.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&menuBar)}});
  popup.setSource(hostAppView(u"HostMenuBarView.qml"));
  FrameCount popupFrames(popup);
  popup.show();
  measure("tray popup", popup, popupFrames, 3000, seconds);
  popup.hide();

  // The Permissions pane checks once a second that the display's windows can be read.
  auto settingsDefaults = std::make_shared<InMemoryUserDefaults>();
  secrets::MemorySecretStore secrets;
  auto iceStore = std::make_shared<HostICEPreferencesStore>(
      *settingsDefaults, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), secrets));
  const QTemporaryDir folder;
  SettingsModels settingsModels(
      displaySettingsEnvironment(settingsDefaults, iceStore, folder.filePath(QStringLiteral("window-state.json")).toStdString()));
  installSettingsModels(engine, settingsModels);
  QQmlComponent settingsComponent(&engine, hostAppView(u"HostSettingsView.qml"));
  std::unique_ptr<QQuickWindow> settingsWindow(qobject_cast<QQuickWindow*>(settingsComponent.create()));
  QQuickItem* permissionsTab = settingsWindow ? findItem(*settingsWindow, "tab-permissions") : nullptr;
  if (!permissionsTab) {
    std::fprintf(stderr, "the settings window did not build: %s\n", qPrintable(settingsComponent.errorString()));
    return 1;
  }
  FrameCount settingsFrames(*settingsWindow);
  settingsWindow->show();
  QMetaObject::invokeMethod(permissionsTab, "clicked");
  measure("settings window: permissions", *settingsWindow, settingsFrames, 3000, seconds);
  // A check still running reports to the main thread: let it finish while that thread is here.
  settingsWindow.reset();
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  return 0;
}

}  // namespace
}  // namespace tessaran

int main(int argc, char** argv) { return tessaran::run(argc, argv); }
