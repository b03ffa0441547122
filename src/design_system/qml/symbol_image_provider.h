// symbol_image_provider.h: "image://symbol/<name>?<colour>" for the QML
// components: the symbolic SVG of symbols.h rendered at the requested size
// and tinted with the colour (any QColor text, "#3584e4" for instance; black
// when absent). An unknown name gives an empty, transparent image.
//
//   Image { source: "image://symbol/doc.on.doc?" + AppTokens.color("accent") }
#pragma once

#include <QQuickImageProvider>

namespace tessaran {

class SymbolImageProvider : public QQuickImageProvider {
 public:
  SymbolImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace tessaran
