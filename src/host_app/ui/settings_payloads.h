// settings_payloads.h: the rows the settings window's view models hand their
// views, as typed values QML reads by name (a mistyped field is a qmllint
// warning, not an empty text): the window's tabs and the custom ICE servers.
//
// Plain values, any thread; made by settings_view_models.h.
//
//   SettingsSectionValue tab{.section = "general", .title = "General", .symbol = "gearshape"};
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tessaran {

// One tab of the settings window.
struct SettingsSectionValue {
  Q_GADGET
  QML_VALUE_TYPE(settingsSection)
  // The section's raw value ("general", "ice", ...).
  Q_PROPERTY(QString section MEMBER section)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString symbol MEMBER symbol)

 public:
  QString section;
  QString title;
  QString symbol;

  friend bool operator==(const SettingsSectionValue&, const SettingsSectionValue&) = default;
};

// One custom STUN/TURN server as the form edits it.
struct ICEServerRowValue {
  Q_GADGET
  QML_VALUE_TYPE(iceServerRow)
  Q_PROPERTY(QString url MEMBER url)
  Q_PROPERTY(QString username MEMBER username)
  Q_PROPERTY(QString credential MEMBER credential)

 public:
  QString url;
  QString username;
  QString credential;

  friend bool operator==(const ICEServerRowValue&, const ICEServerRowValue&) = default;
};

}  // namespace tessaran
