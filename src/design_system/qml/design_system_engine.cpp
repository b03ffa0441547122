#include "design_system/qml/design_system_engine.h"

#include <QQmlEngine>
#include <map>

#include "design_system/qml/app_tokens.h"
#include "design_system/qml/symbol_image_provider.h"

namespace tessaran {
namespace {

// Each engine's tokens: windows of one engine can follow a theme while those
// of another follow the desktop. Main thread only, as the engines are.
std::map<const QJSEngine*, AppTokens*>& tokensByEngine() {
  static std::map<const QJSEngine*, AppTokens*> tokens;
  return tokens;
}

}  // namespace

void installDesignSystem(QQmlEngine& engine, AppTokens& tokens) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  static const bool registered = [] {
    // The components read it through the AppTokens singleton of the module
    // (AppTokens.qml), which makes every colour binding follow `revision`.
    qmlRegisterSingletonType<AppTokens>("Tessaran.DesignSystem.Core", 1, 0, "AppTokensCore",
                                        [](QQmlEngine*, QJSEngine* js) -> QObject* {
                                          auto found = tokensByEngine().find(js);
                                          if (found == tokensByEngine().end()) return nullptr;
                                          QJSEngine::setObjectOwnership(found->second, QJSEngine::CppOwnership);
                                          return found->second;
                                        });
    return true;
  }();
  (void)registered;
  tokensByEngine()[&engine] = &tokens;
  QObject::connect(&engine, &QObject::destroyed, [key = static_cast<const QJSEngine*>(&engine)] {
    tokensByEngine().erase(key);
  });
}

}  // namespace tessaran
