// desktop_resources.h: the symbols compiled into the app's static libraries
// and the view model types of the QML module Tessaran.HostApp. The linker
// keeps them only when something names them: call this once before loading
// any QML (the app and its tests do).
#pragma once

#include <QString>
#include <QUrl>

namespace tessaran {

void initDesktopResources();

// A window or pane of the module Tessaran.HostApp by its file name:
// hostAppView(u"HostSettingsView.qml").
QUrl hostAppView(QStringView fileName);

}  // namespace tessaran
