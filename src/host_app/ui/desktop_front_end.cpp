/*
 * Runs the desktop side of the host: run() builds one engine, the windows, the view models and the
 * tray as locals, then blocks in Qt's event loop until the application is told to end. Work on the
 * runtime is spawned on the executor as detached coroutines, so Qt's thread does not wait for it.
 * Snapshots travel from one such coroutine through a SnapshotFeed into three view models. Many
 * callbacks hold plain references to the locals of run(), so their order of declaration is a rule
 * to keep. The options given to prepare() are read by run(), so prepare() has to come first.
 */
#include "host_app/ui/desktop_front_end.h"

#include <QApplication>
#include <QClipboard>
#include <QSysInfo>
#include <QCursor>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QThreadPool>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <iostream>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/design_system_engine.h"
#include "client/client_dependencies.h"
#include "host_app/host_app_options.h"
#include "host_app/host_instance.h"
#include "host_app/host_login_item.h"
#include "host_app/host_permissions.h"
#include "host_app/host_runtime.h"
#include "host_app/ui/settings_models.h"
#include "host_core/process_runner.h"
#include "platform/secrets/default_secret_store.h"
#include "platform/secrets/file_secret_store.h"
#include "host_app/ui/accessible_items.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/host_tray.h"
#include "host_app/ui/menu_bar_rules.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "host_app/ui/qr_code_image.h"
#include "host_app/ui/qt_window_surface.h"
#include "host_app/ui/quick_backend.h"
#include "host_app/ui/runtime_workspace_actions.h"
#include "host_app/ui/onboarding_view_model.h"
#include "host_app/ui/scene_manager.h"
#include "host_app/ui/snapshot_feed.h"
#include "host_app/ui/stored_settings_watch.h"
#include "host_app/ui/workspace_view_models.h"
#include "logging/log.h"
#include "platform/accessibility/accessibility_settings.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

// Built at first use; C++ makes the initialisation of a local static thread-safe, so threads may
// race to the first call.
const Log& desktopLog() {
  static const Log log("desktop");
  return log;
}

// The loop has no exit of its own: it goes on until something in it throws or the coroutine is
// destroyed with its executor. It can therefore outlast run(), and owns shares of the runtime and
// the feed instead of referring to them.
asio::awaitable<void> feedSnapshots(std::shared_ptr<HostRuntime> runtime, std::shared_ptr<SnapshotFeed> feed) {
  auto updates = co_await runtime->snapshots();
  for (;;) {
    HostRuntime::Snapshot snapshot = co_await updates.next();
    feed->post(std::move(snapshot));
  }
}

asio::awaitable<void> countSimulators(std::shared_ptr<HostRuntime> runtime,
                                      std::function<void(std::size_t, std::exception_ptr)> done) {
  // A failure is caught and handed on, because detached would drop the exception and `done` would
  // never be called. The count is then still 0, so a receiver must look at the error to tell "none
  // booted" from "could not count".
  std::size_t count = 0;
  std::exception_ptr error;
  try {
    count = co_await runtime->countBootedSimulators();
  } catch (...) {
    error = std::current_exception();
  }
  // Called on the coroutine's executor, not on Qt's thread, unlike the completions of the two
  // coroutines further down, which are queued to a Qt object.
  done(count, error);
}

// What the first-run window and the re-prompt use of the host and the desktop.
OnboardingServices liveOnboardingServices(const std::shared_ptr<HostRuntime>& runtime, asio::any_io_executor executor,
                                          std::shared_ptr<UserDefaultsBacking> defaults, SceneManager& scenes,
                                          MenuBarActions& actions) {
  // The closures own a share of the runtime but refer to `scenes` and `actions`, so both must
  // outlive whatever keeps these services.
  return {
      .defaults = std::move(defaults),
      .watchedFiles = {FileUserDefaults::standardPath()},
      .permissions = liveHostPermissionsClient(),
      .runInBackground = [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); },
      .timer = qtOnboardingTimer(),
      .countSimulators =
          [runtime, executor](std::function<void(std::size_t, std::exception_ptr)> done) {
            asio::co_spawn(executor, countSimulators(runtime, std::move(done)), asio::detached);
          },
      .ensurePairingCode =
          [runtime, executor] { asio::co_spawn(executor, runtime->ensurePairingCode(), asio::detached); },
      // The pairing QR renderer goes here; without one the step shows its placeholder.
      .renderQRCode = [](const QString& text) { return qrCodeImage(text.toStdString()); },
      .openWindow = [&scenes](std::string_view id) { scenes.openWindow(id); },
      .dismissWindow =
          [&scenes](std::string_view id) {
            if (auto* window = scenes.window(id)) window->close();
          },
      // The tray's Quit: the owner's quit, which leaves the expected-exit marker.
      .quit = [&actions] { actions.quit(); },
  };
}

asio::awaitable<void> fetchDiagnostics(std::shared_ptr<HostRuntime> runtime, std::string screenRecording,
                                       QPointer<QObject> context, std::function<void(std::string)> done) {
  std::string report = co_await runtime->diagnosticsReport(std::move(screenRecording));
  if (context.isNull()) co_return;
  // Queued, so `done` runs on the context's thread, where it may touch Qt objects. Qt discards the
  // call if the context is destroyed before it is delivered, and `done` then never runs.
  QMetaObject::invokeMethod(
      context.data(), [done = std::move(done), report = std::move(report)]() mutable { done(std::move(report)); },
      Qt::QueuedConnection);
}

// The completion is queued to the application object, so it runs on Qt's main thread and only
// after the runtime has finished reloading.
asio::awaitable<void> reloadICEServers(std::shared_ptr<HostRuntime> runtime, std::function<void()> done) {
  co_await runtime->reloadICEServers();
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(done), Qt::QueuedConnection);
}

// The settings panes' reach: the host's own stores, clients and windows.
SettingsEnvironment liveSettingsEnvironment(const HostAppOptions& options, std::shared_ptr<HostRuntime> runtime,
                                           asio::any_io_executor executor, SceneManager& scenes, QObject& context,
                                           QThreadPool& workers) {
  // With a directory in the options the store is made here and owned by the pointer. Otherwise the
  // pointer only borrows the process's default store: its deleter does nothing, because the object
  // behind that reference is not ours to delete.
  std::shared_ptr<secrets::SecretStore> secretStore =
      options.secretsDirectory
          ? std::shared_ptr<secrets::SecretStore>(std::make_shared<secrets::FileSecretStore>(*options.secretsDirectory))
          : std::shared_ptr<secrets::SecretStore>(&secrets::defaultSecretStore(), [](secrets::SecretStore*) {});
  std::shared_ptr<UserDefaultsBacking> defaults = FileUserDefaults::standard();
  // The store refers to both; the deleter keeps them alive with it.
  auto iceStore = std::shared_ptr<HostICEPreferencesStore>(
      new HostICEPreferencesStore(*defaults, HostKeychain(std::string(HostICEPreferencesStore::kKeychainService), *secretStore)),
      [defaults, secretStore](HostICEPreferencesStore* store) { delete store; });
  auto clients = ClientDependencies::live(executor);
  // Scenes, context and workers are held by reference in these closures. The first two are locals
  // of run() declared before the SettingsModels, and the pool is a member of the front end, so all
  // three are still there when the models go.
  return {
      .defaults = defaults,
      .iceStore = std::move(iceStore),
      .cloudflare = CloudflareTurnSettings::fromEnvironment(currentEnvironment()),
      .loginItem = clients.loginItem(),
      .launchAgentManager = std::make_shared<const HostLaunchAgentManager>(HostLaunchAgentManager::live(options.dataDirectory)),
      .hostPermissions = clients.hostPermissions(),
      .appReset = clients.appReset(),
      .buildEnvironment = {[] { return liveBuildEnvironment(); }},
      .windowStatePath = settingsWindowStatePath(),
      .watchedFiles = {FileUserDefaults::standardPath(), liveLoginItemEntryPath()},
      .runInBackground = [&workers](std::function<void()> job) { workers.start(std::move(job)); },
      .postToMain =
          [](std::function<void()> job) {
            // Jobs given to runInBackground end on a pool thread; this is their way back to the
            // thread that owns the Qt objects.
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
          },
      .reloadICEServers =
          [runtime, executor](std::function<void()> done) {
            asio::co_spawn(executor, reloadICEServers(runtime, std::move(done)), asio::detached);
          },
      .diagnosticsReport =
          [runtime, executor, &context](std::string screenRecording, std::function<void(std::string)> done) {
            asio::co_spawn(executor,
                           fetchDiagnostics(runtime, std::move(screenRecording), QPointer<QObject>(&context), std::move(done)),
                           asio::detached);
          },
      .copyToClipboard = [](const std::string& text) { QGuiApplication::clipboard()->setText(QString::fromStdString(text)); },
      .openWindow = [&scenes](std::string_view id) { scenes.openWindow(id); },
      .hasVisibleMainWindow = [&scenes] { return scenes.hasVisibleMainWindow(); },
      // Qt's windows always show in the task bar here: there is no policy to switch.
      .setActivationPolicy = {},
      .relaunch =
          [&workers] {
            // The relaunch is asked for with a control request through the runtime folder, sent
            // from a pool thread so that the interface does not wait for it.
            workers.start([] { sendHostControlRequest(HostInstanceLock::runtimeFolder(), "relaunch"); });
          },
  };
}

// The tray's commands on the live runtime, clipboard and windows.
class RuntimeMenuBarActions final : public MenuBarActions {
 public:
  RuntimeMenuBarActions(std::shared_ptr<HostRuntime> runtime, asio::any_io_executor executor, SceneManager& scenes,
                        QObject& context, HostPermissionsClient permissions)
      : runtime_(std::move(runtime)),
        executor_(std::move(executor)),
        scenes_(scenes),
        context_(context),
        permissions_(std::move(permissions)) {}

  void setPairingEnabled(bool enabled) override {
    // Returns before the runtime has acted. As detached discards the outcome, the caller learns
    // nothing from this call about success; the same holds for regeneratePairingCode().
    asio::co_spawn(executor_, runtime_->setPairingEnabled(enabled), asio::detached);
  }
  void regeneratePairingCode() override {
    asio::co_spawn(executor_, runtime_->regeneratePairingCode(), asio::detached);
  }
  void diagnosticsReport(std::function<void(std::string)> done) override {
    // What window capture meets: the owner may have switched it off.
    std::string screenRecording(rawValue(permissions_.screenRecordingStatus()));
    // The permission has been read by now, on the caller's thread; only the report itself is
    // awaited on the executor. `done` comes later, through the context's event queue.
    asio::co_spawn(executor_,
                   fetchDiagnostics(runtime_, std::move(screenRecording), QPointer<QObject>(&context_), std::move(done)),
                   asio::detached);
  }
  void openWindow(std::string_view id) override { scenes_.openWindow(id); }
  void copyToClipboard(const std::string& text) override {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  }
  // In Qt 6 quit() first asks the open windows to close, and one that refuses keeps the
  // application running. hostStopped() takes the other way, exit().
  void quit() override { QCoreApplication::quit(); }

 private:
  std::shared_ptr<HostRuntime> runtime_;
  asio::any_io_executor executor_;
  SceneManager& scenes_;
  QObject& context_;
  HostPermissionsClient permissions_;
};

class DesktopFrontEnd final : public HostFrontEnd {
 public:
  // QApplication keeps the reference to `argc` and the `argv` pointer, so both must stay valid as
  // long as this object. It is built in the initialiser list because everything in the body needs
  // an existing application.
  DesktopFrontEnd(int& argc, char** argv) : application_(argc, argv) {
    QApplication::setApplicationName(QStringLiteral("Tessaran"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tessaran Host"));
    // The tray keeps the app alive with every window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    // Before the first window: on a desktop without a GPU the software backend.
    chooseQuickBackend();
    installAccessibleItems();
    surface_ = std::make_shared<QtWindowSurface>();
  }

  // The surface exists from construction on, so a caller can take it before run(); run() attaches
  // the scenes to it later.
  std::shared_ptr<HostWindowSurface> windowSurface() override { return surface_; }

  // Must be called on the thread that constructed the front end, since Qt runs its event loop on
  // the application's thread. Returns the exit code of that loop.
  int run(const std::shared_ptr<HostRuntime>& runtime, asio::any_io_executor executor) override {
    initDesktopResources();
    auto defaults = FileUserDefaults::standard();
    // One engine and one set of tokens: every window, the tray's popup
    // included, draws in the appearance of the owner's theme.
    QQmlEngine engine;
    AppTokens tokens;
    installDesignSystem(engine, tokens);
    // Declared after the tokens its observer writes to, so it is destroyed before them.
    AccessibilitySettings accessibility;
    accessibility.observe([&tokens](const AccessibilitySettings::Values& values) {
      tokens.setReduceMotion(values.reduceMotion);
      tokens.setIncreasedContrast(values.increasedContrast);
    });

    SceneManager scenes(engine);
    scenes.setTokens(&tokens);
    scenes.registerRoot(kOnboardingWindowID, hostAppView(u"OnboardingWindow.qml"));
    scenes.registerRoot(kMainWindowID, hostAppView(u"HostWorkspaceShell.qml"));
    // An empty object that serves as receiver for diagnostics reports. It is destroyed when run()
    // returns, and Qt drops calls still queued to it, so a late report does not reach a pane that
    // is gone.
    QObject context;
    SettingsModels settings(liveSettingsEnvironment(options_, runtime, executor, scenes, context, workers_));
    installSettingsModels(engine, settings);
    scenes.registerRoot(kSettingsWindowID, hostAppView(u"HostSettingsView.qml"));
    // The tray model and both onboarding objects below work through these actions by reference, so
    // this must be declared before them.
    RuntimeMenuBarActions actions(runtime, executor, scenes, context, liveHostPermissionsClient());
    MenuBarViewModel model(actions, *defaults);
    model.setObjectName(QStringLiteral("menuBar"));
    scenes.setRootProperty(QStringLiteral("menuBar"), &model);
    auto* workspaceImages = new WorkspaceImages;  // the engine owns it
    // The engine was declared first and is destroyed last, so the provider it now owns outlives
    // the workspace model, which draws on it by reference.
    engine.addImageProvider(QLatin1String(WorkspaceImages::kProviderID), workspaceImages);
    auto workspaceActions = makeRuntimeWorkspaceActions(runtime, executor, scenes, context, liveHostPermissionsClient());
    WorkspaceViewModel workspace(*workspaceActions, *workspaceImages, *defaults, QSysInfo::machineHostName().toStdString());
    workspace.setObjectName(QStringLiteral("workspace"));
    scenes.setRootProperty(QStringLiteral("workspace"), &workspace);
    // The callback works out the setup window anew at each call, so it follows what is stored
    // then, not what was stored at start. The result is copied into a string the caller owns.
    surface_->attach(scenes, [defaults] { return std::string(setupWindowID(*defaults)); });
    scenes.followTheme(*defaults);
    OnboardingViewModel onboarding(liveOnboardingServices(runtime, executor, defaults, scenes, actions));
    engine.addImageProvider(QStringLiteral("onboarding-qr"), new OnboardingQRImageProvider(onboarding));
    scenes.setRootProperty(QStringLiteral("onboarding"), &onboarding);
    ReengageScreenRecordingPresenter reengage(liveOnboardingServices(runtime, executor, defaults, scenes, actions));
    scenes.setRootProperty(QStringLiteral("reengage"), &reengage);

    // The view borrows the shared engine and does not own it. Declared after the engine and the
    // model, it is destroyed before either.
    QQuickView popup(&engine, nullptr);
    tokens.follow(popup);
    popup.setFlags(Qt::Popup | Qt::FramelessWindowHint);
    // The menu-bar extra's title: what a screen reader names the popup by.
    popup.setTitle(QStringLiteral("Tessaran Host"));
    // The view takes its size from the QML root, so the width and height used to place the popup
    // below are those of its content.
    popup.setResizeMode(QQuickView::SizeViewToRootObject);
    // Has to come before setSource(): initial properties are applied while the root object is
    // being created, and setting them later would leave the view built without its model.
    popup.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)}});
    popup.setSource(hostAppView(u"HostMenuBarView.qml"));
    // A popup that fails to build is logged and no more; the tray and the other windows still
    // start.
    if (popup.status() == QQuickView::Error) desktopLog().error("the tray popup did not build");

    // The stored "Menu bar icon" choice reaches the tray icon at once, whoever changed it.
    StoredSettingsWatch trayIconWatch(defaults, {FileUserDefaults::standardPath()});
    QObject::connect(&trayIconWatch, &StoredSettingsWatch::changed, &model, &MenuBarViewModel::storedSettingsChanged);
    HostTray tray(model, tokens, [&popup] {
      // A second activation of the tray closes the popup instead of moving it.
      if (popup.isVisible()) {
        popup.hide();
        return;
      }
      QPoint at = QCursor::pos();
      // Null when the cursor is on no screen; the popup then opens at the cursor, without
      // adjustment.
      if (auto* screen = QGuiApplication::screenAt(at)) {
        const auto area = screen->availableGeometry();
        // Keeps the popup in the area left free by panels: moved left at the right edge, flipped
        // above the cursor at the bottom. With a free area of 1920x1040 from the origin, right()
        // is 1919 and bottom() 1039; a 320x400 popup asked for at (1800, 1030) gets x = 1919 - 320
        // = 1599, and, as 1030 + 400 passes 1039, y = 1030 - 400 = 630.
        at.setX(std::min(at.x(), area.right() - popup.width()));
        at.setY(at.y() + popup.height() > area.bottom() ? at.y() - popup.height() : at.y());
      }
      popup.setPosition(at);
      popup.show();
      popup.requestActivate();
    });
    tray.show();

    // The callback refers to three locals, while the spawned coroutine can keep the feed alive
    // after run() has returned. The feed is therefore closed before any of them is destroyed.
    auto feed = std::make_shared<SnapshotFeed>(
        &model, [&model, &workspace, &onboarding](const HostRuntime::Snapshot& snapshot) {
          model.setSnapshot(snapshot);
          workspace.setSnapshot(snapshot);
          onboarding.setSnapshot(snapshot);
    });
    asio::co_spawn(executor, feedSnapshots(runtime, feed), asio::detached);

    // Opened last, once the models, root properties and image providers its QML may use are in
    // place. Any stored destination other than the workspace leads to onboarding.
    scenes.openWindow(storedInitialDestination(*defaults) == InitialDestination::workspace ? kMainWindowID
                                                                                          : kOnboardingWindowID);
    const int status = QApplication::exec();
    // Comes first after the loop, while the view models are still whole. The windows follow, and
    // the remaining locals go in reverse order of declaration on return.
    feed->close();
    // The windows go before the view models they show.
    for (std::string_view id : {kOnboardingWindowID, kMainWindowID, kSettingsWindowID}) delete scenes.window(id);
    return status;
  }

  void prepare(const HostAppOptions& options) override { options_ = options; }

  // Queued, so it may be called from another thread. A stop that arrives before exec() waits in
  // the event queue until the loop runs; exit() called directly at that point would have no loop
  // to end.
  void hostStopped() override {
    // exit(), not quit(): the host is already stopped, nothing may veto the end.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }

 private:
  // First member, so it is built before the others and destroyed after them: the surface and the
  // pool live wholly within the application's lifetime.
  QApplication application_;
  std::shared_ptr<QtWindowSurface> surface_;
  HostAppOptions options_;
  // Destroyed first: waits for the settings' blocking steps while the application still exists.
  QThreadPool workers_;
};

}  // namespace

// Reads the environment only and opens no connection, so true does not prove that a display
// answers. QT_QPA_PLATFORM counts because it can name a platform that needs no display, such as
// "offscreen".
bool desktopDisplayAvailable() {
  return environmentSet("QT_QPA_PLATFORM") || environmentSet("DISPLAY") || environmentSet("WAYLAND_DISPLAY");
}

// Checked before construction, because QApplication ends the whole process when it can load no
// platform plugin. Null means the host is to run without windows, and the caller must expect it.
std::unique_ptr<HostFrontEnd> makeDesktopFrontEnd(int& argc, char** argv) {
  if (!desktopDisplayAvailable()) {
    desktopLog().warning("no display; serving without windows");
    std::cerr << "tessaran: no display; serving without windows.\n";
    return nullptr;
  }
  return std::make_unique<DesktopFrontEnd>(argc, argv);
}

}  // namespace tessaran
