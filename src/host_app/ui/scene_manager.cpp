/*
 * Builds QML windows on demand from roots registered by id and tracks them through weak pointers.
 * Roots, tokens and root properties have to be set before openWindow() for a new window to get
 * them. Hiding a window by any route schedules its destruction, which empties its pointer but
 * leaves its map entry, and the next open fills that entry again. The theme comes from the stored
 * preferences and reaches the windows through the shared tokens.
 */
#include "host_app/ui/scene_manager.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

#include "design_system/qml/app_tokens.h"
#include "host_app/host_app_preferences.h"
#include "host_app/ui/menu_bar_rules.h"
#include "logging/log.h"
#include "platform/defaults/user_defaults.h"

namespace tessaran {
namespace {

const Log& scenesLog() {
  static const Log log("scenes");
  return log;
}

}  // namespace

SceneManager::SceneManager(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {}

SceneManager::~SceneManager() {
  // The defaults outlive this object, so the observer has to be taken off here.
  if (themeDefaults_ != nullptr) themeDefaults_->removeObserver(themeObserver_);
}

void SceneManager::followTheme(UserDefaultsBacking& defaults) {
  // Following again replaces the earlier observer, so one at most is registered.
  if (themeDefaults_ != nullptr) themeDefaults_->removeObserver(themeObserver_);
  themeDefaults_ = &defaults;
  // Reads the preference when it runs, not when the change was reported, so several queued calls
  // all end at the latest stored theme.
  auto apply = [target = QPointer<SceneManager>(this), &defaults] {
    if (target.isNull()) return;
    const std::string_view theme = rawValue(HostAppearancePreferences::theme(defaults));
    target->setTheme(QString::fromUtf8(theme.data(), static_cast<qsizetype>(theme.size())));
  };
  apply();
  // Posted to the application, which outlives this object: an observer call
  // racing the destructor finds the target gone and does nothing.
  themeObserver_ = defaults.addObserver([apply](std::string_view key) {
    // Observers hear of every key. The theme is applied through the queue because the change may
    // be stored on another thread, while windows belong to the main one.
    if (key == HostAppearancePreferences::kThemeKey) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), apply, Qt::QueuedConnection);
    }
  });
}

void SceneManager::registerRoot(std::string_view id, QUrl root) { roots_[std::string(id)] = std::move(root); }

void SceneManager::setTokens(AppTokens* tokens) {
  tokens_ = tokens;
  // Applies a theme that was set before the tokens existed.
  setTheme(theme_);
}

void SceneManager::setRootProperty(const QString& name, QObject* value) { properties_[name] = value; }

bool SceneManager::openWindow(std::string_view id) {
  if (auto* open = window(id)) {
    open->show();
    open->raise();
    open->requestActivate();
    return true;
  }
  auto root = roots_.find(id);
  if (root == roots_.end()) return false;
  QQmlComponent component(&engine_, root->second);
  auto* context = new QQmlContext(engine_.rootContext());
  // Handed over at creation, so the root's bindings and required properties see them from the
  // start. A property set later reaches only windows built after it.
  QVariantMap initial;
  for (const auto& [name, value] : properties_) initial.insert(name, QVariant::fromValue(value));
  QObject* object = component.createWithInitialProperties(initial, context);
  // Null both when the QML failed and when its root is not a window; in the second case the object
  // exists and has to be deleted.
  auto* created = qobject_cast<QQuickWindow*>(object);
  if (created == nullptr) {
    scenesLog().error("window " + std::string(id) + " did not build: " + component.errorString().toStdString());
    delete object;
    delete context;
    return false;
  }
  // The context must live as long as the objects built in it, so the window takes ownership.
  context->setParent(created);
  created->setFlag(Qt::Window);
  if (tokens_ != nullptr) tokens_->follow(*created);
  open_[std::string(id)] = created;
  // Closing destroys the root: the next open builds it afresh.
  connect(created, &QQuickWindow::visibleChanged, this, [this, created](bool visible) {
    // Deferred, because the window is still emitting this signal.
    if (!visible) created->deleteLater();
    Q_EMIT windowsChanged();
  });
  // Minimising hides a main window as far as the launch policy is concerned.
  connect(created, &QWindow::visibilityChanged, this, &SceneManager::windowsChanged);
  created->show();
  created->raise();
  created->requestActivate();
  Q_EMIT windowsChanged();
  return true;
}

void SceneManager::activate(std::string_view fallbackID) {
  bool raised = false;
  for (auto& [id, window] : open_) {
    if (window.isNull()) continue;
    window->show();
    window->raise();
    window->requestActivate();
    raised = true;
  }
  if (!raised) openWindow(fallbackID);
}

bool SceneManager::hasVisibleMainWindow() const {
  for (const auto& [id, window] : open_) {
    if (id == kSettingsWindowID || window.isNull()) continue;
    // A minimised window still counts as visible to Qt, so both checks are needed.
    if (window->isVisible() && window->visibility() != QWindow::Minimized) return true;
  }
  return false;
}

void SceneManager::hideMainWindows() {
  // hide() emits windowsChanged during the loop, but the deletion waits for the event loop and no
  // entry is erased, so the iteration stays valid.
  for (auto& [id, window] : open_) {
    if (id != kSettingsWindowID && !window.isNull()) window->hide();
  }
}

void SceneManager::hideAllWindows() {
  for (auto& [id, window] : open_) {
    if (!window.isNull()) window->hide();
  }
}

QQuickWindow* SceneManager::window(std::string_view id) const {
  auto open = open_.find(id);
  // The cast gives null for a window already in its base destructor, so callers see it as closed.
  return open == open_.end() ? nullptr : qobject_cast<QQuickWindow*>(open->second.data());
}

void SceneManager::setTheme(const QString& theme) {
  theme_ = theme;
  if (tokens_ != nullptr) tokens_->setTheme(theme_);
}

}  // namespace tessaran
