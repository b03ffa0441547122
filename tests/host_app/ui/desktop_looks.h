// desktop_looks.h: the three looks a screenshot test draws each window in:
// a light desktop with the app following it ("light"), the app pinned to its
// dark theme on that desktop ("dark"), and a dark desktop with the app
// following it ("dark-desktop"). The dark desktop is Qt's built-in KDE
// platform theme reading the Plasma colour scheme in data/kdeglobals-dark,
// as on a Plasma desktop; its palette becomes the application's, as the
// platform theme's does when the app starts there.
//
//   for (const auto& look : testing::kLooks) {
//     testing::useLook(look, *tokens_);
//     tokens_->follow(*window);  // what the scene manager does for every window
//   }
#pragma once

#include <QGuiApplication>
#include <QPalette>
#include <QTemporaryDir>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qgenericunixthemes_p.h>
#include <QtGui/qpa/qplatformtheme.h>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "design_system/qml/app_tokens.h"

namespace tessaran::testing {

struct Look {
  const char* name;   // in screenshot names: "light", "dark", "dark-desktop"
  const char* theme;  // the app's stored theme
  bool darkDesktop;
};

inline constexpr Look kLooks[] = {
    {"light", "system", false},
    {"dark", "dark", false},
    {"dark-desktop", "system", true},
};

inline std::filesystem::path darkDesktopKdeglobals() {
  return std::filesystem::path(TESSARAN_UI_TEST_DATA) / "kdeglobals-dark";
}

// The palette Qt's KDE platform theme makes of data/kdeglobals-dark.
inline QPalette kdeDarkDesktopPalette() {
  static const QPalette palette = [] {
    // The theme reads kdeglobals from the configuration folder of a KDE 5 session.
    QTemporaryDir config;
    std::filesystem::copy_file(darkDesktopKdeglobals(), std::filesystem::path(config.path().toStdString()) / "kdeglobals");
    auto saved = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto savedConfig = saved("XDG_CONFIG_HOME");
    const auto savedVersion = saved("KDE_SESSION_VERSION");
    ::setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    ::setenv("KDE_SESSION_VERSION", "5", 1);
    std::unique_ptr<QPlatformTheme> theme(QGenericUnixTheme::createUnixTheme(QStringLiteral("kde")));
    QPalette made;
    if (theme != nullptr && theme->palette(QPlatformTheme::SystemPalette) != nullptr) {
      made = *theme->palette(QPlatformTheme::SystemPalette);
    }
    for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", savedConfig}, {"KDE_SESSION_VERSION", savedVersion}}) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    return made;
  }();
  return palette;
}

// The palette of the test process's own desktop (the light one): its
// platform theme's, whatever the application's palette is now.
inline QPalette lightDesktopPalette() {
  const QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
  const QPalette* palette = theme != nullptr ? theme->palette(QPlatformTheme::SystemPalette) : nullptr;
  return palette != nullptr ? *palette : QPalette();
}

// The desktop's palette for the look, and the app's theme on it.
inline void useLook(const Look& look, AppTokens& tokens) {
  QGuiApplication::setPalette(look.darkDesktop ? kdeDarkDesktopPalette() : lightDesktopPalette());
  tokens.setTheme(QString::fromLatin1(look.theme));
}

}  // namespace tessaran::testing
