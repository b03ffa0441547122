// workspace_payloads.h: the values the Simulators pane hands its views, as
// typed values QML reads by name (a mistyped field is a qmllint warning, not
// an empty text): the empty grid's content and the health banner.
//
// Plain values, any thread; made by SimulatorGridModel.
//
//   HealthBannerValue banner;   // shown false: no banner
//   banner.shown = true;
//   banner.title = QStringLiteral("TLS Identity");
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaran {

// "No simulators" or "No matches", with its symbol.
struct EmptyGridValue {
  Q_GADGET
  QML_VALUE_TYPE(emptyGridContent)
  Q_PROPERTY(QString symbol MEMBER symbol)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString message MEMBER message)

 public:
  QString symbol;
  QString title;
  QString message;
};

// The health checks' banner above the tiles; with shown false, none.
struct HealthBannerValue {
  Q_GADGET
  QML_VALUE_TYPE(healthBanner)
  Q_PROPERTY(bool shown MEMBER shown)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString detail MEMBER detail)
  // A colour role of the design tokens ("warning", "error").
  Q_PROPERTY(QString tint MEMBER tint)
  Q_PROPERTY(QString symbol MEMBER symbol)
  Q_PROPERTY(QString dismissLabel MEMBER dismissLabel)

 public:
  bool shown = false;
  QString title;
  QString detail;
  QString tint;
  QString symbol;
  QString dismissLabel;
};

}  // namespace tessaran
