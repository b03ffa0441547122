#include "host_app/ui/scene_manager.h"

#include <QCoreApplication>
#include <QPalette>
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

struct ThemeColours {
  QColor window, text, base, button;
};

QPalette themePalette(const ThemeColours& colours) {
  QPalette palette;
  palette.setColor(QPalette::Window, colours.window);
  palette.setColor(QPalette::WindowText, colours.text);
  palette.setColor(QPalette::Base, colours.base);
  palette.setColor(QPalette::Text, colours.text);
  palette.setColor(QPalette::Button, colours.button);
  palette.setColor(QPalette::ButtonText, colours.text);
  palette.setColor(QPalette::Highlight, QColor(53, 132, 228));
  palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
  return palette;
}

QPalette darkPalette() {
  return themePalette({QColor(36, 36, 36), QColor(255, 255, 255), QColor(48, 48, 48), QColor(58, 58, 58)});
}
QPalette lightPalette() {
  return themePalette({QColor(246, 245, 244), QColor(0, 0, 0), QColor(255, 255, 255), QColor(237, 237, 237)});
}

constexpr std::pair<const char*, QPalette::ColorRole> kThemedRoles[] = {
    {"window", QPalette::Window},          {"windowText", QPalette::WindowText},
    {"base", QPalette::Base},              {"text", QPalette::Text},
    {"button", QPalette::Button},          {"buttonText", QPalette::ButtonText},
    {"highlight", QPalette::Highlight},    {"highlightedText", QPalette::HighlightedText},
};

}  // namespace

SceneManager::SceneManager(QQmlEngine& engine, QObject* parent) : QObject(parent), engine_(engine) {}

SceneManager::~SceneManager() {
  if (themeDefaults_ != nullptr) themeDefaults_->removeObserver(themeObserver_);
}

void SceneManager::followTheme(UserDefaultsBacking& defaults) {
  if (themeDefaults_ != nullptr) themeDefaults_->removeObserver(themeObserver_);
  themeDefaults_ = &defaults;
  auto apply = [target = QPointer<SceneManager>(this), &defaults] {
    if (target.isNull()) return;
    const std::string_view theme = rawValue(HostAppearancePreferences::theme(defaults));
    target->setTheme(QString::fromUtf8(theme.data(), static_cast<qsizetype>(theme.size())));
  };
  apply();
  // Posted to the application, which outlives this object: an observer call
  // racing the destructor finds the target gone and does nothing.
  themeObserver_ = defaults.addObserver([apply](std::string_view key) {
    if (key == HostAppearancePreferences::kThemeKey) {
      QMetaObject::invokeMethod(QCoreApplication::instance(), apply, Qt::QueuedConnection);
    }
  });
}

void SceneManager::registerRoot(std::string_view id, QUrl root, QQmlEngine* engine) {
  roots_[std::string(id)] = Root{std::move(root), engine};
}

void SceneManager::setThemedTokens(AppTokens* tokens) {
  themedTokens_ = tokens;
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
  QQmlEngine& engine = root->second.engine != nullptr ? *root->second.engine : engine_;
  QQmlComponent component(&engine, root->second.url);
  auto* context = new QQmlContext(engine.rootContext());
  QVariantMap initial;
  for (const auto& [name, value] : properties_) initial.insert(name, QVariant::fromValue(value));
  QObject* object = component.createWithInitialProperties(initial, context);
  auto* created = qobject_cast<QQuickWindow*>(object);
  if (created == nullptr) {
    scenesLog().error("window " + std::string(id) + " did not build: " + component.errorString().toStdString());
    delete object;
    delete context;
    return false;
  }
  context->setParent(created);
  created->setFlag(Qt::Window);
  applyTheme(*created, id);
  open_[std::string(id)] = created;
  // Closing destroys the root: the next open builds it afresh.
  connect(created, &QQuickWindow::visibleChanged, this, [this, created](bool visible) {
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
    if (window->isVisible() && window->visibility() != QWindow::Minimized) return true;
  }
  return false;
}

void SceneManager::hideMainWindows() {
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
  return open == open_.end() ? nullptr : qobject_cast<QQuickWindow*>(open->second.data());
}

void SceneManager::setTheme(const QString& theme) {
  theme_ = theme;
  if (themedTokens_ != nullptr) themedTokens_->setThemePalette(themePalette(theme_));
  for (auto& [id, window] : open_) {
    if (auto* quick = qobject_cast<QQuickWindow*>(window.data())) applyTheme(*quick, id);
  }
}

void SceneManager::applyTheme(QQuickWindow& window, std::string_view id) const {
  if (id != kMainWindowID && id != kOnboardingWindowID) return;
  applyWindowPalette(window, themePalette(theme_));
}

std::optional<QPalette> themePalette(const QString& theme) {
  if (theme == QLatin1String("dark")) return darkPalette();
  if (theme == QLatin1String("light")) return lightPalette();
  return std::nullopt;  // the desktop's own
}

void applyWindowPalette(QQuickWindow& window, const std::optional<QPalette>& colours) {
  // The window's QML palette (what its items read as `palette`) takes no
  // QPalette: its colours are set one by one, for every colour group.
  const QMetaObject& meta = *window.metaObject();
  const QMetaProperty property = meta.property(meta.indexOfProperty("palette"));
  // Resetting a palette the window has not made yet crashes Qt 6.4: read it first.
  property.read(&window);
  property.reset(&window);
  if (!colours) return;
  auto* palette = property.read(&window).value<QObject*>();
  if (palette == nullptr) return;
  for (const char* groupName : {"active", "inactive", "disabled"}) {
    auto* group = palette->property(groupName).value<QObject*>();
    if (group == nullptr) continue;
    for (const auto& [name, role] : kThemedRoles) group->setProperty(name, colours->color(role));
  }
}

}  // namespace tessaran
