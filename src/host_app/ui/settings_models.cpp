#include "host_app/ui/settings_models.h"

#include <QQmlContext>
#include <QQmlEngine>

namespace tessaran {
namespace {

// Owned by the QML engine: collected once no pane refers to it.
QObject* handedToQml(QObject* object) {
  QQmlEngine::setObjectOwnership(object, QQmlEngine::JavaScriptOwnership);
  return object;
}

}  // namespace

SettingsModels::SettingsModels(SettingsEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {}

QObject* SettingsModels::window() { return handedToQml(new SettingsWindowViewModel(environment_)); }
QObject* SettingsModels::general() { return handedToQml(new GeneralSettingsViewModel(environment_)); }
QObject* SettingsModels::ice() { return handedToQml(new ICESettingsViewModel(environment_)); }
QObject* SettingsModels::network() { return handedToQml(new NetworkSettingsViewModel(environment_)); }
QObject* SettingsModels::permissions() { return handedToQml(new PermissionsSettingsViewModel(environment_)); }
QObject* SettingsModels::developer() { return handedToQml(new DeveloperSettingsViewModel(environment_)); }

void installSettingsModels(QQmlEngine& engine, SettingsModels& models) {
  engine.rootContext()->setContextProperty(QStringLiteral("settingsModels"), &models);
}

}  // namespace tessaran
