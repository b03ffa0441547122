/*
 * Hands the settings window's QML its view models. installSettingsModels() records an engine's
 * SettingsModels in a table, create() finds it there when QML asks for the singleton, and each
 * pane call then builds a new view model from a copy of the environment. The table holds bare
 * pointers, so the installed object must live as long as QML can still ask for it.
 */
#include "host_app/ui/settings_models.h"

#include <QQmlEngine>
#include <map>

namespace tessaran {
namespace {

// Owned by the QML engine: collected once no pane refers to it.
template <class Model>
Model* handedToQml(Model* object) {
  QQmlEngine::setObjectOwnership(object, QQmlEngine::JavaScriptOwnership);
  return object;
}

// Each engine's models: the settings window lives in an engine of its own.
// Main thread only, as the engines are.
std::map<const QJSEngine*, SettingsModels*>& modelsByEngine() {
  static std::map<const QJSEngine*, SettingsModels*> models;
  return models;
}

}  // namespace

SettingsModels::SettingsModels(SettingsEnvironment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {}

SettingsModels* SettingsModels::create(QQmlEngine*, QJSEngine* js) {
  auto found = modelsByEngine().find(js);
  if (found == modelsByEngine().end()) return nullptr;
  // Without this the engine would take the singleton as its own and delete it, though C++ code
  // holds it.
  QJSEngine::setObjectOwnership(found->second, QJSEngine::CppOwnership);
  return found->second;
}

SettingsWindowViewModel* SettingsModels::window() { return handedToQml(new SettingsWindowViewModel(environment_)); }
GeneralSettingsViewModel* SettingsModels::general() { return handedToQml(new GeneralSettingsViewModel(environment_)); }
ICESettingsViewModel* SettingsModels::ice() { return handedToQml(new ICESettingsViewModel(environment_)); }
NetworkSettingsViewModel* SettingsModels::network() { return handedToQml(new NetworkSettingsViewModel(environment_)); }
PermissionsSettingsViewModel* SettingsModels::permissions() {
  return handedToQml(new PermissionsSettingsViewModel(environment_));
}
DeveloperSettingsViewModel* SettingsModels::developer() {
  return handedToQml(new DeveloperSettingsViewModel(environment_));
}

void installSettingsModels(QQmlEngine& engine, SettingsModels& models) {
  modelsByEngine()[&engine] = &models;
  // The key is only compared, not followed: when destroyed fires, the derived engine is already
  // gone. Erasing keeps a later engine at the same address from finding these models.
  QObject::connect(&engine, &QObject::destroyed, [key = static_cast<const QJSEngine*>(&engine)] {
    modelsByEngine().erase(key);
  });
}

}  // namespace tessaran
