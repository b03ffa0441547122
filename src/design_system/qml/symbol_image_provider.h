// symbol_image_provider.h: "image://symbol/<name>?<colour>" for the QML
// components: the symbolic SVG of symbols.h rendered at the requested size
// and tinted with the colour (any QColor text, "#3584e4" for instance; black
// when absent). An unknown name gives an empty, transparent image.
//
//   Image { source: "image://symbol/doc.on.doc?" + AppTokens.color("accent") }
//
// renderSymbol() draws a symbol outside QML (the tray icon), the same way.
#pragma once

#include <QQuickImageProvider>
#include <string_view>

namespace tessaran {

// The symbol `name` drawn into `side` in `tint`; an empty, transparent image
// for an unknown name.
QImage renderSymbol(std::string_view name, QSize side, const QColor& tint);

// The icon-theme name of the symbol's SVG (its file name without ".svg":
// "phone-symbolic" for "iphone.gen3"), which a desktop's theme may draw in its
// own style; empty for an unknown name.
QString symbolThemeName(std::string_view name);

class SymbolImageProvider : public QQuickImageProvider {
 public:
  SymbolImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace tessaran
