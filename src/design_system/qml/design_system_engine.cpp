#include "design_system/qml/design_system_engine.h"

#include <QQmlEngine>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/symbol_image_provider.h"

namespace tessaran {

void installDesignSystem(QQmlEngine& engine, AppTokens& tokens) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  qmlRegisterSingletonInstance("Tessaran.DesignSystem", 1, 0, "AppTokens", &tokens);
}

}  // namespace tessaran
