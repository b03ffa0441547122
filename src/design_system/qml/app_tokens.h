// app_tokens.h: the QML singleton AppTokens (module Tessaran.DesignSystem):
// the design tokens of design_tokens.h for the QML components, in the
// appearance the owner chose (the theme "light" or "dark"; "system" takes
// the desktop's: dark when its palette draws light text on a dark window),
// with the accessibility settings (reduce motion, increased contrast) it is
// given. Every window it follows takes the appearance's whole palette, so the
// standard controls draw with the same colours as the app's own surfaces and
// nothing of the desktop's palette shows through.
//
// Main thread only. `changed` fires when the appearance or a setting changes.
//
//   tokens.setTheme("dark");
//   tokens.follow(window);   // the window's palette now and after every change
//   Rectangle { color: AppTokens.color("success") }
//   Text { color: AppTokens.ink("success") }   // the success hue as readable text
#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QtQml/qqml.h>
#include <QVariantMap>
#include <optional>

#include "design_system/design_tokens.h"

class QQmlEngine;
class QJSEngine;
class QQuickWindow;

namespace tessaran {

class AppTokens : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY changed)
  Q_PROPERTY(bool increasedContrast READ increasedContrast NOTIFY changed)
  // Bumped on every change, so bindings that call color() re-evaluate.
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QString emptyValuePlaceholder READ emptyValuePlaceholder CONSTANT)
  Q_PROPERTY(QString pairingCodePlaceholder READ pairingCodePlaceholder CONSTANT)

 public:
  explicit AppTokens(QObject* parent = nullptr);

  bool reduceMotion() const { return reduceMotion_; }
  bool increasedContrast() const { return colors_.increasedContrast; }
  int revision() const { return revision_; }
  QString fontFamily() const { return QStringLiteral("DejaVu Sans"); }
  QString emptyValuePlaceholder() const;
  QString pairingCodePlaceholder() const;

  void setReduceMotion(bool reduceMotion);
  void setIncreasedContrast(bool increasedContrast);
  // "light", "dark", or anything else for the desktop's own appearance.
  void setTheme(const QString& theme);
  const AppearanceColors& colors() const { return colors_; }
  Appearance appearance() const { return colors_.appearance; }
  // The appearance's palette, every role in every colour group.
  QPalette palette() const;
  // Gives `window` the palette now and again after every change, for as long as both exist.
  void follow(QQuickWindow& window);

  // A colour role by its name in design_tokens.h ("accent", "success",
  // "secondaryForeground"...) at an opacity; unknown names draw the primary text colour.
  Q_INVOKABLE QColor color(const QString& role, double opacity = 1.0) const;
  // Text in a role's hue, deep (or light) enough to read on the appearance's
  // surfaces and on the role's tinted capsules (inkOf of design_tokens.h).
  Q_INVOKABLE QColor ink(const QString& role) const;
  // The colour of a badge tone, status dot status or onboarding row tone.
  Q_INVOKABLE QColor toneColor(const QString& badgeTone, double opacity = 1.0) const;
  Q_INVOKABLE QColor toneInk(const QString& badgeTone) const;
  Q_INVOKABLE QColor dotColor(const QString& status, double opacity = 1.0) const;
  Q_INVOKABLE double fontSize(const QString& textStyle) const;
  Q_INVOKABLE double dotCoreDiameter(double size) const;
  Q_INVOKABLE QString dotLabel(const QString& status) const;
  Q_INVOKABLE QString avatarInitials(const QString& name) const;
  Q_INVOKABLE QColor avatarColor(const QString& name, int stop) const;
  Q_INVOKABLE QString uppercased(const QString& text) const;
  // onboarding_indicators.h for the QML components: text, symbol ("" for the
  // spinner), colour roles and opacities of a pill.
  Q_INVOKABLE QVariantMap pillLook(const QString& state, const QString& message, const QString& label,
                                   bool hasLabel) const;
  Q_INVOKABLE QVariantMap burstLook(const QString& phase, bool reduceMotion) const;
  // {current, total, draws, label}
  Q_INVOKABLE QVariantMap stepCount(int currentIndex, int totalSteps) const;

 Q_SIGNALS:
  void changed();

 protected:
  // Follows the desktop's palette while the theme is the desktop's.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void resolveAppearance();
  void bump();

  AppearanceColors colors_ = AppearanceColors::light();
  QString theme_;
  bool reduceMotion_ = false;
  int revision_ = 0;
};

// AppTokens in QML: the singleton AppTokensCore, which AppTokens.qml wraps.
// It is the object installDesignSystem() gave the engine, never one of its
// own: each engine has its own tokens.
struct AppTokensForeign {
  Q_GADGET
  QML_FOREIGN(tessaran::AppTokens)
  QML_NAMED_ELEMENT(AppTokensCore)
  QML_SINGLETON

 public:
  static AppTokens* create(QQmlEngine* qml, QJSEngine* js);
};

QColor toQColor(const Rgba& color);

// Whether a palette draws light text on a dark window (a dark desktop).
bool isDarkPalette(const QPalette& palette);

// Sets a window's QML palette (what its items read as `palette`) to
// `colours` in every colour group, every role.
void applyWindowPalette(QQuickWindow& window, const QPalette& colours);

// The name AppTokens.color() takes for a role ("success", "cardBackground").
QString colorRoleName(ColorRole role);

}  // namespace tessaran
