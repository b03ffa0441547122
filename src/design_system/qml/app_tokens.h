// app_tokens.h: the QML singleton AppTokens (module Tessaran.DesignSystem):
// the design tokens of design_tokens.h for the QML components, with the
// system colours taken from the application palette (accent = Highlight,
// card = Base, window = Window, secondary text = faded WindowText) and the
// accessibility settings (reduce motion, increased contrast) it is given.
//
// Main thread only. `changed` fires when the palette or a setting changes.
//
//   Rectangle { color: AppTokens.color("success") }
//   Text { font.pixelSize: AppTokens.fontSize("caption") }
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
  bool increasedContrast() const { return desktop_.increasedContrast; }
  int revision() const { return revision_; }
  QString fontFamily() const { return QStringLiteral("DejaVu Sans"); }
  QString emptyValuePlaceholder() const;
  QString pairingCodePlaceholder() const;

  void setReduceMotion(bool reduceMotion);
  void setIncreasedContrast(bool increasedContrast);
  // Reads the application palette again (or the theme's, when one is set).
  void refreshPalette();
  // Colours from this palette instead of the application's (a light or dark
  // theme the owner chose); nothing: the application's again.
  void setThemePalette(std::optional<QPalette> palette);
  const DesktopColors& desktopColors() const { return desktop_; }

  // A colour role by its name in design_tokens.h ("accent", "success",
  // "secondaryForeground"...) at an opacity; unknown names draw the primary text colour.
  Q_INVOKABLE QColor color(const QString& role, double opacity = 1.0) const;
  // The colour of a badge tone, status dot status or onboarding row tone.
  Q_INVOKABLE QColor toneColor(const QString& badgeTone, double opacity = 1.0) const;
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
  // Follows the application palette.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void bump();

  DesktopColors desktop_ = DesktopColors::light();
  std::optional<QPalette> themePalette_;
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

// The name AppTokens.color() takes for a role ("success", "cardBackground").
QString colorRoleName(ColorRole role);

}  // namespace tessaran
