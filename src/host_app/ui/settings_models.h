// settings_models.h: where the settings window's QML finds its view models.
// Each pane asks for a fresh view model when it is built (a tab shown), so
// leaving a tab ends its polls and returning reloads what it shows; the
// objects belong to the QML engine that asked.
//
// Main thread only. installSettingsModels() makes the object the singleton
// SettingsModels of Tessaran.HostApp in every window of that engine; an
// engine without one has no settings window.
//
//   SettingsModels models(environment);
//   installSettingsModels(engine, models);
//   scenes.registerRoot(kSettingsWindowID, QUrl("qrc:/qt/qml/Tessaran/HostApp/HostSettingsView.qml"));
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "host_app/ui/settings_view_models.h"

class QJSEngine;
class QQmlEngine;

namespace tessaran {

class SettingsModels : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit SettingsModels(SettingsEnvironment environment, QObject* parent = nullptr);

  // The engine's own, as installSettingsModels() gave it (nullptr without).
  static SettingsModels* create(QQmlEngine* qml, QJSEngine* js);

  Q_INVOKABLE tessaran::SettingsWindowViewModel* window();
  Q_INVOKABLE tessaran::GeneralSettingsViewModel* general();
  Q_INVOKABLE tessaran::ICESettingsViewModel* ice();
  Q_INVOKABLE tessaran::NetworkSettingsViewModel* network();
  Q_INVOKABLE tessaran::PermissionsSettingsViewModel* permissions();
  Q_INVOKABLE tessaran::DeveloperSettingsViewModel* developer();

  const SettingsEnvironment& environment() const { return environment_; }

 private:
  SettingsEnvironment environment_;
};

void installSettingsModels(QQmlEngine& engine, SettingsModels& models);

}  // namespace tessaran
