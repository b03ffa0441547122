// text_contrast.h: how readable a window's texts are on screen, from its
// pixels: for each visible text item, the colour most of its box shows (the
// surface behind it) against the colour furthest from it (the ink), as the
// WCAG contrast ratio. A screenshot test renders a window in a theme and
// checks that its main texts reach 4.5 : 1.
//
//   for (const auto& text : testing::textContrasts(*window, window->grabWindow(), primary))
//     EXPECT_GE(text.ratio, 4.5) << text.text.toStdString();
#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <algorithm>
#include <cmath>
#include <vector>

namespace tessaran::testing {

inline double relativeLuminance(const QColor& colour) {
  auto channel = [](double value) { return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a);
  const double lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct TextContrast {
  QString text;
  QString objectName;
  QColor background;
  QColor ink;
  double ratio = 0;
};

// The on-screen box of `item` that is not clipped away by an ancestor; empty when none is.
inline QRectF visibleSceneRect(QQuickItem& item) {
  QRectF rect = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
  for (QQuickItem* parent = item.parentItem(); parent != nullptr; parent = parent->parentItem()) {
    if (parent->clip()) rect &= parent->mapRectToScene(QRectF(0, 0, parent->width(), parent->height()));
  }
  return rect;
}

// Decorative texts (an avatar's initials, a separator dot) are hidden from
// assistive technology; they are not the texts an owner reads.
inline bool decorative(QQuickItem& item) {
  for (QObject* child : item.children()) {
    if (child->inherits("QQuickAccessibleAttached") && child->property("ignored").toBool()) return true;
  }
  return false;
}

inline bool fullyOpaque(QQuickItem& item) {
  for (QQuickItem* each = &item; each != nullptr; each = each->parentItem()) {
    if (each->opacity() < 0.999) return false;
  }
  return true;
}

// Every visible text item of the window (Text, Label, a control's label)
// whose declared colour is `ink` (the theme's primary text colour: the main
// texts) and that is not decorative, measured on `image` (the window's pixels).
inline std::vector<TextContrast> textContrasts(QQuickWindow& window, const QImage& image, const QColor& ink) {
  std::vector<TextContrast> found;
  std::vector<QQuickItem*> pending{window.contentItem()};
  while (!pending.empty()) {
    QQuickItem* next = pending.back();
    pending.pop_back();
    if (!next->isVisible()) continue;
    for (auto* child : next->childItems()) pending.push_back(child);
    if (!next->inherits("QQuickText")) continue;
    const QString text = next->property("text").toString().trimmed();
    const QColor declared = next->property("color").value<QColor>();
    if (text.isEmpty() || declared.rgb() != ink.rgb() || declared.alphaF() < 0.999 || !fullyOpaque(*next) ||
        decorative(*next)) {
      continue;
    }
    const QRect box = visibleSceneRect(*next).toAlignedRect() & image.rect();
    if (box.width() < 4 || box.height() < 4) continue;
    QHash<QRgb, int> counts;
    for (int y = box.top(); y <= box.bottom(); ++y) {
      for (int x = box.left(); x <= box.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    }
    QRgb surface = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
      if (it.value() > most) {
        most = it.value();
        surface = it.key();
      }
    }
    TextContrast measured{text, next->objectName(), QColor::fromRgb(surface), QColor::fromRgb(surface), 1.0};
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
      const double ratio = contrastRatio(QColor::fromRgb(surface), QColor::fromRgb(it.key()));
      if (ratio > measured.ratio) {
        measured.ratio = ratio;
        measured.ink = QColor::fromRgb(it.key());
      }
    }
    found.push_back(measured);
  }
  return found;
}

}  // namespace tessaran::testing
