#include "design_system/qml/design_system_engine.h"

#include <QQmlEngine>
#include <map>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/symbol_image_provider.h"

// Generated with the module Tessaran.DesignSystem; called, it also keeps the
// registration in the link.
void qml_register_types_Tessaran_DesignSystem();

namespace tessaran {
namespace {

// Each engine's tokens: windows of one engine can follow a theme while those
// of another follow the desktop. Main thread only, as the engines are.
std::map<const QJSEngine*, AppTokens*>& tokensByEngine() {
  static std::map<const QJSEngine*, AppTokens*> tokens;
  return tokens;
}

}  // namespace

AppTokens* AppTokensForeign::create(QQmlEngine*, QJSEngine* js) {
  auto found = tokensByEngine().find(js);
  if (found == tokensByEngine().end()) return nullptr;
  QJSEngine::setObjectOwnership(found->second, QJSEngine::CppOwnership);
  return found->second;
}

void installDesignSystem(QQmlEngine& engine, AppTokens& tokens) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  // The module's C++ types (AppTokensCore: AppTokens.qml wraps it, which makes
  // every colour binding follow `revision`) are registered once per process.
  static const bool registered = [] {
    qml_register_types_Tessaran_DesignSystem();
    return true;
  }();
  (void)registered;
  tokensByEngine()[&engine] = &tokens;
  QObject::connect(&engine, &QObject::destroyed, [key = static_cast<const QJSEngine*>(&engine)] {
    tokensByEngine().erase(key);
  });
}

}  // namespace tessaran
