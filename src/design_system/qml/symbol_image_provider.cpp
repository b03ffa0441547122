/*
 * Turns a symbol name into a tinted raster image, for a QML image URL or for a direct caller.
 * requestImage() splits the id into name and colour, settles the size and hands over to
 * renderSymbol(), which looks the name up with symbolSource(), loads the SVG from svgPath() and
 * paints it. symbolThemeName() shares the lookup but stops at the file name. No state is kept
 * between calls.
 */
#include "design_system/qml/symbol_image_provider.h"

#include <QPainter>
#include <QSvgRenderer>

#include "design_system/symbols.h"

namespace tessaran {
namespace {

constexpr int kDefaultSide = 16;

QString svgPath(const SymbolSource& source) {
  const auto path = QString::fromUtf8(source.path.data(), static_cast<qsizetype>(source.path.size()));
  if (source.origin == SymbolSource::Origin::own) return QStringLiteral(":/symbols/") + path;
  return QString::fromUtf8(kAdwaitaScalableFolder.data(), static_cast<qsizetype>(kAdwaitaScalableFolder.size())) +
         QLatin1Char('/') + path;
}

}  // namespace

QImage renderSymbol(std::string_view name, QSize side, const QColor& tint) {
  QImage image(side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const auto source = symbolSource(name);
  if (!source) return image;
  QSvgRenderer renderer(svgPath(*source));
  if (!renderer.isValid()) return image;
  QPainter painter(&image);
  // The shape has to be painted before the mode changes: SourceIn keeps the later fill only where
  // the image already has alpha.
  renderer.render(&painter);
  // Symbolic icons are one-colour shapes: keep their coverage, take the tint.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), tint);
  return image;
}

QString symbolThemeName(std::string_view name) {
  const auto source = symbolSource(name);
  if (!source) return {};
  // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so a bare file name is kept
  // whole.
  std::string_view file = source->path.substr(source->path.rfind('/') + 1);
  if (file.ends_with(".svg")) file.remove_suffix(4);
  return QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size()));
}

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const auto separator = id.indexOf(QLatin1Char('?'));
  const QString name = separator < 0 ? id : id.left(separator);
  // "doc.on.doc?#3584e4" splits at index 10. A bare trailing "?" leaves an empty colour text,
  // which is invalid and becomes black below.
  QColor tint = separator < 0 ? QColor(Qt::black) : QColor(id.mid(separator + 1));
  if (!tint.isValid()) tint = Qt::black;
  const QSize side(requestedSize.width() > 0 ? requestedSize.width() : kDefaultSide,
                   requestedSize.height() > 0 ? requestedSize.height() : kDefaultSide);
  if (size != nullptr) *size = side;
  return renderSymbol(name.toStdString(), side, tint);
}

}  // namespace tessaran
