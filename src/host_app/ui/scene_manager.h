// scene_manager.h: the app's windows by id: "onboarding", "main" and
// "settings". openWindow() builds the window's root when none is open, shows
// it and brings it forward; closing a window destroys its root, so a window
// opened again starts afresh. Every window takes the appearance of the
// owner's theme (light, dark, or the desktop's): its whole `palette` and the
// colours of the tokens its items draw with come from the same AppTokens.
//
// Main thread only. The roots are QML files registered per id (the windows'
// own pieces supply theirs); an id without a root opens nothing.
//
//   scenes.registerRoot("main", hostAppView(u"HostWorkspaceShell.qml"));
//   scenes.openWindow("main");
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QUrl>
#include <cstdint>
#include <map>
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

  void registerRoot(std::string_view id, QUrl root);
  // The tokens the windows draw with: they take the theme, and every window
  // opened follows them.
  void setTokens(AppTokens* tokens);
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

  // "light", "dark" or anything else for the desktop's own.
  void setTheme(const QString& theme);
  // The stored appearance theme now and after every change, whichever thread
  // stores it; `defaults` outlives this object.
  void followTheme(UserDefaultsBacking& defaults);

 Q_SIGNALS:
  void windowsChanged();

 private:
  QQmlEngine& engine_;
  std::map<std::string, QUrl, std::less<>> roots_;
  AppTokens* tokens_ = nullptr;
  // QWindow, not QQuickWindow: a window is looked at while it is destroyed
  // (closing emits visibility changes from ~QWindow), when it no longer is a
  // QQuickWindow.
  std::map<std::string, QPointer<QWindow>, std::less<>> open_;
  std::map<QString, QObject*> properties_;
  QString theme_;
  UserDefaultsBacking* themeDefaults_ = nullptr;
  std::uint64_t themeObserver_ = 0;
};

}  // namespace tessaran
