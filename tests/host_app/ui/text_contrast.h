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
#include <QFont>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <optional>
#include <vector>

namespace tessaran::testing {

// What a small text of regular weight must read at (requiredContrast()).
inline constexpr double kSmallTextContrast = 5.5;
// What a short small caption of thin strokes (digits mostly: "Step 1 of 3",
// "iOS 18.2") reads at here, where its strokes reach their colour: on an X
// display the same captions came out with their darkest strokes at 85 % of
// their colour (4.69 : 1 and 4.28 : 1 where the software renderer here
// measured 6.0 : 1), so such a caption carries that margin over 5.5 : 1.
inline constexpr double kThinCaptionContrast = 7.0;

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

// Whether the item or a control it belongs to is disabled (a disabled
// control's faded label need not read at 4.5 : 1).
inline bool disabled(QQuickItem& item) {
  for (QQuickItem* each = &item; each != nullptr; each = each->parentItem()) {
    if (!each->isEnabled()) return true;
  }
  return false;
}

// The text as the owner reads it: a styled or rich text without its markup
// (a link reads as its words). A text field has no format: its text is plain.
inline QString shownText(QQuickItem& item) {
  const QString text = item.property("text").toString();
  const QVariant format = item.property("textFormat");
  const bool marked = format.isValid() && format.toInt() != Qt::PlainText && Qt::mightBeRichText(text);
  if (marked) return QTextDocumentFragment::fromHtml(text).toPlainText().trimmed();
  // A button's label shows a doubled "&" (kept from being a mnemonic) as one.
  if (item.inherits("QQuickMnemonicLabel")) return QString(text).replace(QLatin1String("&&"), QLatin1String("&")).trimmed();
  return text.trimmed();
}

// The colour most pixels of `box` on `image` show, with each colour's count.
inline QRgb mostCommonColour(const QImage& image, const QRect& box, QHash<QRgb, int>* counts = nullptr) {
  QHash<QRgb, int> local;
  QHash<QRgb, int>& tally = counts != nullptr ? *counts : local;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) ++tally[image.pixel(x, y) | 0xff000000u];
  }
  QRgb most = 0;
  int count = -1;
  for (auto it = tally.cbegin(); it != tally.cend(); ++it) {
    if (it.value() > count) {
      count = it.value();
      most = it.key();
    }
  }
  return most;
}

// The text as drawn on `image` (the window's pixels): the colour furthest
// from the surface behind it (the ink) against that surface. The surface is
// the colour most of its box shows; on a shaded face (a button's gradient)
// each row of the box shows its own, and the ink is held against the row
// nearest to it in lightness, as an eye reads the text where it is hardest
// to. Nothing when the text shows no box of its own on screen.
inline std::optional<TextContrast> measureText(QQuickItem& text, const QImage& image) {
  const QRect box = visibleSceneRect(text).toAlignedRect() & image.rect();
  if (box.width() < 4 || box.height() < 4) return std::nullopt;
  QHash<QRgb, int> counts;
  const QColor surface = QColor::fromRgb(mostCommonColour(image, box, &counts));
  TextContrast measured{shownText(text), text.objectName(), surface, surface, 1.0};
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    const double ratio = contrastRatio(surface, QColor::fromRgb(it.key()));
    if (ratio > measured.ratio) {
      measured.ratio = ratio;
      measured.ink = QColor::fromRgb(it.key());
    }
  }
  // A row's own surface counts where it is a shade of the box's (within
  // 1.3 : 1 of it), not where the row crosses a line of ink (an underline).
  constexpr double kShadeOfSurface = 1.3;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    const QColor row = QColor::fromRgb(mostCommonColour(image, QRect(box.left(), y, box.width(), 1)));
    if (contrastRatio(row, surface) > kShadeOfSurface) continue;
    const double ratio = contrastRatio(row, measured.ink);
    if (ratio < measured.ratio) {
      measured.ratio = ratio;
      measured.background = row;
    }
  }
  return measured;
}

// Every text item (Text, Label, a control's label, a text field's text) the
// owner reads in the window: visible, drawn whole, not decorative, not
// disabled, not empty.
inline std::vector<QQuickItem*> readableTexts(QQuickWindow& window) {
  std::vector<QQuickItem*> found;
  QQuickItem* root = window.contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  std::vector<QQuickItem*> pending{root};
  while (!pending.empty()) {
    QQuickItem* next = pending.back();
    pending.pop_back();
    if (!next->isVisible()) continue;
    for (auto* child : next->childItems()) pending.push_back(child);
    if (!next->inherits("QQuickText") && !next->inherits("QQuickTextEdit") && !next->inherits("QQuickTextInput")) {
      continue;
    }
    if (next->property("text").toString().trimmed().isEmpty() || !fullyOpaque(*next) || decorative(*next) ||
        disabled(*next)) {
      continue;
    }
    found.push_back(next);
  }
  return found;
}

// Every visible text item of the window (Text, Label, a control's label)
// whose declared colour is `ink` (the theme's primary text colour: the main
// texts) and that is not decorative, measured on `image` (the window's pixels).
inline std::vector<TextContrast> textContrasts(QQuickWindow& window, const QImage& image, const QColor& ink) {
  std::vector<TextContrast> found;
  for (QQuickItem* text : readableTexts(window)) {
    const QColor declared = text->property("color").value<QColor>();
    if (declared.rgb() != ink.rgb() || declared.alphaF() < 0.999) continue;
    if (auto measured = measureText(*text, image)) found.push_back(*measured);
  }
  return found;
}

// Every text the owner reads in the window, measured on `image`.
inline std::vector<TextContrast> allTextContrasts(QQuickWindow& window, const QImage& image) {
  std::vector<TextContrast> found;
  for (QQuickItem* text : readableTexts(window)) {
    if (auto measured = measureText(*text, image)) found.push_back(*measured);
  }
  return found;
}

// The lowest of them; a ratio of 21 when there is none.
inline TextContrast lowestContrast(const std::vector<TextContrast>& texts) {
  TextContrast lowest{{}, {}, {}, {}, 21.0};
  for (const auto& text : texts) {
    if (text.ratio < lowest.ratio) lowest = text;
  }
  return lowest;
}

// The ratio a text must reach: 3 : 1 for large text (24 px, or 18.66 px
// bold) and a badge's caption, 5.5 : 1 for small text of regular weight
// (under 12 px), 4.5 : 1 for every other text. A small regular text's strokes
// are a pixel wide, and antialiasing draws most of them lighter than its
// colour: at 4.8 : 1 a 10-px caption came out at 3.9 : 1 on most of its
// pixels. Size-aware contrast rules ask more of small text for that reason;
// its semibold strokes reach their colour and need no more than body text.
inline double requiredContrast(QQuickItem& text) {
  const QFont font = text.property("font").value<QFont>();
  const double size = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 4 / 3;
  if (size >= 24 || (size >= 18.66 && font.weight() >= QFont::DemiBold)) return 3.0;
  for (QQuickItem* each = &text; each != nullptr; each = each->parentItem()) {
    if (QString::fromLatin1(each->metaObject()->className()).startsWith(QLatin1String("TintedBadge"))) return 3.0;
  }
  if (size < 12 && font.weight() < QFont::DemiBold) return kSmallTextContrast;
  return 4.5;
}

// How a chosen segment or tab stands out from an unchosen one on `image`:
// the contrast of their faces (the colour most of each shows), or that of the
// mark the chosen one carries (a visible item named "selectionMark") on its
// face, when the unchosen one carries none; the larger of the two.
inline double selectionContrast(QQuickItem& chosen, QQuickItem& other, const QImage& image) {
  auto face = [&](QQuickItem& item) {
    return QColor::fromRgb(mostCommonColour(image, visibleSceneRect(item).toAlignedRect() & image.rect()));
  };
  auto mark = [](QQuickItem& item) -> QQuickItem* {
    for (auto* each : item.findChildren<QQuickItem*>(QStringLiteral("selectionMark"))) {
      if (each->isVisible() && each->width() > 0 && each->height() > 0) return each;
    }
    return nullptr;
  };
  const QColor chosenFace = face(chosen);
  double ratio = contrastRatio(chosenFace, face(other));
  if (QQuickItem* shown = mark(chosen); shown != nullptr && mark(other) == nullptr) {
    ratio = std::max(ratio, contrastRatio(face(*shown), chosenFace));
  }
  return ratio;
}

// One named text of a table: where it is drawn, the least it must read at.
struct NamedText {
  const char* text;
  double minimum;
};

// Every text of the window reads at what requiredContrast() asks, and each
// named one (shown, with exactly that text) at its own minimum, on `image`.
// Prints the lowest ratio measured, for scripts/screenshots.
inline void expectReadable(QQuickWindow& window, const QImage& image, const std::string& picture,
                           const std::vector<NamedText>& named = {}) {
  TextContrast lowest{{}, {}, {}, {}, 21.0};
  int measured = 0;
  for (QQuickItem* item : readableTexts(window)) {
    auto text = measureText(*item, image);
    if (!text) continue;
    ++measured;
    if (text->ratio < lowest.ratio) lowest = *text;
    EXPECT_GE(text->ratio, requiredContrast(*item))
        << picture << ": \"" << text->text.toStdString() << "\" " << text->ink.name().toStdString() << " on "
        << text->background.name().toStdString();
  }
  EXPECT_GT(measured, 0) << picture;
  for (const auto& want : named) {
    bool found = false;
    for (QQuickItem* item : readableTexts(window)) {
      if (shownText(*item) != QString::fromUtf8(want.text)) continue;
      auto text = measureText(*item, image);
      if (!text) continue;
      found = true;
      EXPECT_GE(text->ratio, want.minimum) << picture << ": \"" << want.text << "\" " << text->ink.name().toStdString()
                                           << " on " << text->background.name().toStdString();
    }
    EXPECT_TRUE(found) << picture << ": \"" << want.text << "\" is not shown";
  }
  std::printf("lowest contrast %s: %.2f \"%s\"\n", picture.c_str(), lowest.ratio, lowest.text.toUtf8().constData());
  std::fflush(stdout);
}

}  // namespace tessaran::testing
