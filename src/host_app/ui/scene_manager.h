// scene_manager.h: the app's windows by id: "onboarding", "main" and
// "settings". openWindow() builds the window's root when none is open, shows
// it and brings it forward; closing a window destroys its root, so a window
// opened again starts afresh. Onboarding and main take the theme's light or
// dark palette (their window's `palette` and the colours of the engine's
// AppTokens); settings follows the desktop, so it is built by an engine of
// its own whose tokens follow the desktop.
//
// Main thread only. The roots are QML files registered per id (the windows'
// own pieces supply theirs); an id without a root opens nothing.
//
//   scenes.registerRoot("main", hostAppView(u"HostWorkspaceShell.qml"));
//   scenes.openWindow("main");
#pragma once

#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class QQmlEngine;

namespace tessaran {
class AppTokens;
class UserDefaultsBacking;
}

namespace tessaran {

class SceneManager : public QObject {
  Q_OBJECT

 public:
  explicit SceneManager(QQmlEngine& engine, QObject* parent = nullptr);
  ~SceneManager() override;

  // `engine`: the one that builds this root; nothing: the manager's.
  void registerRoot(std::string_view id, QUrl root, QQmlEngine* engine = nullptr);
  // The tokens of the manager's engine take the theme's colours.
  void setThemedTokens(AppTokens* tokens);
  // Context objects the roots see as properties (the runtime's view models).
  void setRootProperty(const QString& name, QObject* value);

  // False when the id has no root or the root did not build (logged).
  bool openWindow(std::string_view id);
  // Raises the open windows; none open: opens `fallbackID`.
  void activate(std::string_view fallbackID);

  // Visible windows other than settings ones.
  bool hasVisibleMainWindow() const;
  void hideMainWindows();
  // Every window, settings ones too.
  void hideAllWindows();
  QQuickWindow* window(std::string_view id) const;

  // "light", "dark" or anything else for the desktop's own. Roots draw with
  // their window's `palette` and AppTokens' colours to follow it.
  void setTheme(const QString& theme);
  // The stored appearance theme now and after every change, whichever thread
  // stores it; `defaults` outlives this object.
  void followTheme(UserDefaultsBacking& defaults);

 Q_SIGNALS:
  void windowsChanged();

 private:
  void applyTheme(QQuickWindow& window, std::string_view id) const;

  QQmlEngine& engine_;
  struct Root {
    QUrl url;
    QQmlEngine* engine = nullptr;
  };
  std::map<std::string, Root, std::less<>> roots_;
  AppTokens* themedTokens_ = nullptr;
  // QWindow, not QQuickWindow: a window is looked at while it is destroyed
  // (closing emits visibility changes from ~QWindow), when it no longer is a
  // QQuickWindow.
  std::map<std::string, QPointer<QWindow>, std::less<>> open_;
  std::map<QString, QObject*> properties_;
  QString theme_;
  UserDefaultsBacking* themeDefaults_ = nullptr;
  std::uint64_t themeObserver_ = 0;
};

// The palette of a theme: "light" or "dark"; nothing for the desktop's own.
std::optional<QPalette> themePalette(const QString& theme);
// Sets a window's QML palette (what its items read as `palette`) to
// `colours` in every colour group; nothing: back to the application's.
void applyWindowPalette(QQuickWindow& window, const std::optional<QPalette>& colours);

}  // namespace tessaran
