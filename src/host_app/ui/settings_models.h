// settings_models.h: where the settings window's QML finds its view models.
// Each pane asks for a fresh view model when it is built (a tab shown), so
// leaving a tab ends its polls and returning reloads what it shows; the
// objects belong to the QML engine that asked.
//
// Main thread only. installSettingsModels() makes the object visible to
// every window of the engine as the context property "settingsModels".
//
//   SettingsModels models(environment);
//   installSettingsModels(engine, models);
//   scenes.registerRoot(kSettingsWindowID, QUrl("qrc:/ui/settings/HostSettingsView.qml"));
#pragma once

#include <QObject>

#include "host_app/ui/settings_view_models.h"

class QQmlEngine;

namespace tessaran {

class SettingsModels : public QObject {
  Q_OBJECT

 public:
  explicit SettingsModels(SettingsEnvironment environment, QObject* parent = nullptr);

  Q_INVOKABLE QObject* window();
  Q_INVOKABLE QObject* general();
  Q_INVOKABLE QObject* ice();
  Q_INVOKABLE QObject* network();
  Q_INVOKABLE QObject* permissions();
  Q_INVOKABLE QObject* developer();

  const SettingsEnvironment& environment() const { return environment_; }

 private:
  SettingsEnvironment environment_;
};

void installSettingsModels(QQmlEngine& engine, SettingsModels& models);

}  // namespace tessaran
