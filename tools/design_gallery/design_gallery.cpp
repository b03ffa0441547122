// tessaran_design_gallery [--theme light|dark|system] [--screenshot FILE]:
// every component in its fixture states, in the appearance of the theme (as
// the app's own setting: "system", the default, takes the desktop's). With
// --screenshot it draws once offscreen-ready, saves the picture and exits
// (scripts/screenshots).

#include <QApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <iostream>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/design_system_engine.h"
#include "host_app/ui/desktop_resources.h"
#include "host_app/ui/menu_bar_view_model.h"
#include "host_app/ui/null_menu_bar_actions.h"
#include "platform/defaults/user_defaults.h"

namespace {

using namespace tessaran;

// The fixtures differ in server state and in the number of paired clients; resize() fills that
// list with default-made entries, so they vary in count, not in content.
HostRuntimeValues::Snapshot fixture(HostRuntimeValues::ServerState state, std::size_t devices) {
  HostRuntimeValues::Snapshot snapshot;
  snapshot.serverState = std::move(state);
  snapshot.pairingCode = "482913";
  snapshot.hostDisplayName = "Build Box";
  snapshot.pairedClients.resize(devices);
  snapshot.networkInfo.lan = {{"eth0", "192.168.1.20", HostIPFamily::ipv4}};
  snapshot.serverFingerprint = "3F:A2:9C";
  return snapshot;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  initDesktopResources();
  QString screenshot;
  const auto arguments = QCoreApplication::arguments();
  const auto flag = arguments.indexOf(QStringLiteral("--screenshot"));
  // Index 0 is the program and indexOf gives -1 for an absent flag, so a match counts from 1 on. A
  // flag in last place has no value and is ignored.
  if (flag > 0 && flag + 1 < arguments.size()) screenshot = arguments.at(flag + 1);
  QString theme = QStringLiteral("system");
  const auto themeFlag = arguments.indexOf(QStringLiteral("--theme"));
  if (themeFlag > 0 && themeFlag + 1 < arguments.size()) theme = arguments.at(themeFlag + 1);

  QQmlEngine engine;
  AppTokens tokens;
  installDesignSystem(engine, tokens);
  tokens.setTheme(theme);

  NullMenuBarActions actions;
  InMemoryUserDefaults defaults;
  using Values = HostRuntimeValues;
  // The position sets the device count too: devices++ gives Running 0 clients, Failed 1, Starting
  // 2 and Idle 3.
  const Values::ServerState states[] = {Values::Running{4280, Values::ServerTransport::https},
                                        Values::Failed{"<b>disk</b> full"}, Values::Starting{}, Values::Idle{}};
  QVariantList popups;
  std::vector<std::unique_ptr<MenuBarViewModel>> models;
  std::size_t devices = 0;
  for (const auto& state : states) {
    models.push_back(std::make_unique<MenuBarViewModel>(actions, defaults));
    models.back()->setSnapshot(fixture(state, devices++));
    // The list holds bare pointers. models owns the objects and is declared before root, so the
    // window is destroyed before them.
    popups.append(QVariant::fromValue(static_cast<QObject*>(models.back().get())));
  }

  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/gallery/Gallery.qml")));
  std::unique_ptr<QObject> root(component.createWithInitialProperties({{QStringLiteral("popups"), popups}}));
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  // Null covers both a QML file that failed to load and a root object that is not a window.
  if (window == nullptr) {
    std::cerr << component.errorString().toStdString() << "\n";
    return 1;
  }
  tokens.follow(*window);
  window->show();
  if (screenshot.isEmpty()) return QApplication::exec();
  // The half second runs inside exec() below, which gives the window time to draw before the grab.
  // Capturing by reference holds because main's locals live until exec() returns. A picture that
  // cannot be saved becomes exit code 1.
  QTimer::singleShot(500, [&] {
    const bool saved = window->grabWindow().save(screenshot);
    QCoreApplication::exit(saved ? 0 : 1);
  });
  return QApplication::exec();
}
