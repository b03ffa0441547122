/*
 * Keeps the state of a simulated home screen and paints it as one full frame. The setters and
 * input methods change members without drawing, so a change shows at the next draw(). draw()
 * changes no state: time comes in as an argument and motion moves on through advance(). Sizes
 * derive from the canvas, so one layout serves different screens and both orientations. Painting
 * order decides what covers what: tiles, motion, text field, banner, touch marks and last the lock
 * screen.
 */
#include "device/home_screen.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tessaran::device {
namespace {

constexpr std::size_t kMarksShown = 12;
// Counted in bytes, not characters.
constexpr std::size_t kTypedShown = 400;

// Every other orientation is laid out as portrait.
bool isLandscape(SimulatorOrientation orientation) {
  return orientation == SimulatorOrientation::landscapeLeft || orientation == SimulatorOrientation::landscapeRight;
}

// The format must expand to fewer than 32 characters, or strftime leaves the buffer's contents
// unspecified. The longest one used here, hours to seconds, takes 8.
std::string clockText(std::chrono::system_clock::time_point now, const char* format) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

}  // namespace

// A scale of 1 or less becomes 1, which also keeps widthPoints() and heightPoints() from dividing
// by zero.
HomeScreen::HomeScreen(std::string name, std::string runtime, int portraitWidth, int portraitHeight, double scale)
    : name_(std::move(name)),
      runtime_(std::move(runtime)),
      portraitWidth_(portraitWidth),
      portraitHeight_(portraitHeight),
      scale_(scale > 1 ? scale : 1) {}

int HomeScreen::width() const { return isLandscape(orientation_) ? portraitHeight_ : portraitWidth_; }
int HomeScreen::height() const { return isLandscape(orientation_) ? portraitWidth_ : portraitHeight_; }

// A tap is stored as a swipe that ends where it began; draw() then leaves out the line.
void HomeScreen::markTouch(double x, double y) { markSwipe(x, y, x, y); }

// Stored in points and turned into pixels at drawing time. Marks stay until newer ones push them
// out: the 13th drops the first.
void HomeScreen::markSwipe(double x0, double y0, double x1, double y1) {
  marks_.push_back({x0, y0, x1, y1});
  while (marks_.size() > kMarksShown) marks_.pop_front();
}

void HomeScreen::type(std::string_view text) {
  typed_ += text;
  if (typed_.size() > kTypedShown) typed_.erase(0, typed_.size() - kTypedShown);
}

// Removes one UTF-8 character, not one byte. Continuation bytes look like 10xxxxxx, so for C3 A9
// it drops A9, sees a continuation and goes on, then drops the lead byte C3 and stops. Empty text
// is left alone.
void HomeScreen::backspace() {
  while (!typed_.empty()) {
    bool continuation = (static_cast<unsigned char>(typed_.back()) & 0xC0) == 0x80;
    typed_.pop_back();
    if (!continuation) break;
  }
}

// Unlocks and dismisses the banner; typed text, touch marks and motion stay as they are.
void HomeScreen::pressHome() {
  locked_ = false;
  banner_.clear();
}

std::string HomeScreen::clockFace(std::chrono::system_clock::time_point now) const {
  if (auto time = statusBar_.find("time"); time != statusBar_.end()) return time->second;
  return clockText(now, "%H:%M:%S");
}

namespace {

// A fixed pseudo-random value per (x, y, salt): the same block keeps its
// colour while it scrolls, so an encoder sees motion, not noise.
std::uint32_t blockHash(std::uint64_t x, std::uint64_t y, std::uint64_t salt) {
  // Unsigned overflow wraps by definition, so the result is repeatable. Different multipliers for
  // x and y keep swapped coordinates apart, and the shifts fold high bits into the low 32 that are
  // returned.
  std::uint64_t value = x * 0x9E3779B97F4A7C15ULL ^ (y + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL ^ salt;
  value ^= value >> 31;
  value *= 0xBF58476D1CE4E5B9ULL;
  value ^= value >> 29;
  return static_cast<std::uint32_t>(value);
}

// The low three bytes become the channels; the top byte is dropped.
Color blockColor(std::uint32_t hash) {
  return {static_cast<std::uint8_t>(hash), static_cast<std::uint8_t>(hash >> 8), static_cast<std::uint8_t>(hash >> 16)};
}

}  // namespace

// Paints three layers, wall, strip and ball, from motionFrame_ alone, so drawing the same frame
// again gives the same picture.
void HomeScreen::drawMotion(Canvas& canvas, int top, int height) const {
  const int w = canvas.width();
  if (height <= 0) return;
  // The wall scrolls up 6 pixels a frame under 12-pixel blocks.
  constexpr int kBlock = 12, kScroll = 6;
  const std::uint64_t offset = motionFrame_ * kScroll;
  // Starts above the top by the part of a block already scrolled away. At frame 3 the offset is
  // 18, so y starts at top - 6 and row is (-6 + 18) / 12 = 1. The unsigned sum wraps back to 12,
  // so the negative start does no harm.
  for (int y = top - static_cast<int>(offset % kBlock); y < top + height; y += kBlock) {
    const std::uint64_t row = (static_cast<std::uint64_t>(y - top) + offset) / kBlock;
    for (int x = 0; x < w; x += kBlock) {
      // Cuts partly scrolled blocks at both ends, so the wall does not run into the clock above or
      // the text field below.
      const int clippedTop = std::max(y, top), clippedBottom = std::min(y + kBlock, top + height);
      canvas.fillRect(x, clippedTop, kBlock, clippedBottom - clippedTop,
                      blockColor(blockHash(static_cast<std::uint64_t>(x / kBlock), row, 0)));
    }
  }
  // A strip of fine detail drawn afresh each frame.
  constexpr int kFine = 4;
  // Covers at most the top 48 pixels of the wall. The frame number is the salt here, where the
  // wall uses 0, so these colours change on every frame.
  const int stripHeight = std::min(height, 48);
  for (int y = 0; y < stripHeight; y += kFine) {
    for (int x = 0; x < w; x += kFine) {
      canvas.fillRect(x, top + y, kFine, kFine,
                      blockColor(blockHash(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), motionFrame_)));
    }
  }
  // A ball bouncing across the wall.
  const int radius = std::max(8, w / 12);
  const int spanX = std::max(1, w - 2 * radius), spanY = std::max(1, height - 2 * radius);
  // Runs from 0 up to span and back. With a span of 100, step 90 gives 90 and step 108 gives 200 -
  // 108 = 92. The span must be at least 1, or the modulus would be zero.
  const auto bounce = [](std::uint64_t step, int span) {
    const auto phase = static_cast<int>(step % static_cast<std::uint64_t>(2 * span));
    return phase < span ? phase : 2 * span - phase;
  };
  const int centerX = radius + bounce(motionFrame_ * 9, spanX), centerY = top + radius + bounce(motionFrame_ * 7, spanY);
  canvas.fillRoundedRect(centerX - radius, centerY - radius, 2 * radius, 2 * radius, radius, Color{255, 255, 255});
}

void HomeScreen::draw(Canvas& canvas, std::chrono::system_clock::time_point now) const {
  const int w = width(), h = height();
  // The wanted size swaps on rotation, so the canvas is resized then and otherwise reused.
  if (canvas.width() != w || canvas.height() != h) canvas.resize(w, h);
  // Any style other than exactly "dark" draws light.
  const bool dark = appearance_ == "dark";
  const Color background = dark ? Color{28, 28, 30} : Color{242, 242, 247};
  const Color foreground = dark ? Color{255, 255, 255} : Color{20, 20, 22};
  const Color accent{0, 122, 255};
  const int unit = std::max(1, static_cast<int>(std::lround(scale_)));  // pixels per point
  canvas.fill(background);
  const int shortSide = std::min(w, h);
  // Text sizes are multipliers for the glyphs: a short side of 1170 gives 26 for the clock and 10
  // for labels. The layout counts 7 units for a glyph's height.
  const int clockSize = std::max(1, shortSide / 45);
  const int labelSize = std::max(1, shortSide / 110);

  // Status bar.
  auto statusTime = statusBar_.contains("time") ? statusBar_.at("time") : clockText(now, "%H:%M");
  canvas.text(8 * unit, 6 * unit, statusTime, labelSize, foreground);
  // The override holds the bare number, so the percent sign is added here.
  std::string battery = (statusBar_.contains("batteryLevel") ? statusBar_.at("batteryLevel") : "100") + "%";
  canvas.text(w - 8 * unit - Canvas::textWidth(battery, labelSize), 6 * unit, battery, labelSize, foreground);

  // The clock animates once a second, so captures see content change.
  auto clock = clockFace(now);
  canvas.text((w - Canvas::textWidth(clock, clockSize)) / 2, h / 12, clock, clockSize, foreground);
  canvas.text((w - Canvas::textWidth(name_, labelSize)) / 2, h / 12 + 9 * clockSize, name_, labelSize, foreground);
  canvas.text((w - Canvas::textWidth(runtime_, labelSize)) / 2, h / 12 + 9 * clockSize + 10 * labelSize, runtime_,
              labelSize, foreground);

  // App tiles.
  static const Color tileColors[] = {{255, 59, 48}, {255, 149, 0}, {255, 204, 0}, {52, 199, 89},
                                     {0, 199, 190}, {0, 122, 255}, {88, 86, 214}, {175, 82, 222}};
  static const char* tileLabels[] = {"MA", "PH", "CA", "SA", "MS", "ST", "NO", "MU", "CL", "WE", "MP", "FT", "BK", "TV", "PD", "NW"};
  // Four by four in portrait and eight by two in landscape; columns must divide 16 to place all
  // the labels.
  const int columns = isLandscape(orientation_) ? 8 : 4, rows = 16 / columns;
  const int gap = w / (columns * 5);
  const int gridTop = h / 12 + 9 * clockSize + 22 * labelSize;
  const int fieldTop = h - h / 6, fieldHeight = 14 * labelSize;
  // The tile is square and takes the tighter fit. At 1170 by 2532 the gap is 58, width allows
  // (1170 - 290) / 4 = 220 and height allows (2110 - 665 - 232) / 4 = 303, so tiles are 220.
  const int tile = std::max(1, std::min((w - gap * (columns + 1)) / columns, (fieldTop - gridTop - gap * rows) / rows));
  for (int index = 0; index < columns * rows; ++index) {
    int x = gap + (index % columns) * (tile + gap), y = gridTop + (index / columns) * (tile + gap);
    canvas.fillRoundedRect(x, y, tile, tile, tile / 5, tileColors[index % 8]);
    int size = std::max(1, tile / 20);
    canvas.text(x + (tile - Canvas::textWidth(tileLabels[index], size)) / 2, y + (tile - 7 * size) / 2, tileLabels[index],
                size, Color{255, 255, 255});
  }

  // Painted over the finished tiles, ending one gap above the text field.
  if (motion_) drawMotion(canvas, gridTop, fieldTop - gap - gridTop);

  // Text field with what was typed (its last line when long).
  canvas.fillRoundedRect(gap, fieldTop, w - 2 * gap, fieldHeight, 4 * unit, dark ? Color{58, 58, 60} : Color{255, 255, 255});
  // Counts 6 units of width a character: at 1170 wide with gap 58, (1170 - 232) / 60 shows the
  // last 15 bytes, followed by the underscore as a cursor.
  std::size_t visible = static_cast<std::size_t>(std::max(1, (w - 4 * gap) / (6 * labelSize)));
  std::string shown = typed_.size() > visible ? typed_.substr(typed_.size() - visible) : typed_;
  canvas.text(2 * gap, fieldTop + (fieldHeight - 7 * labelSize) / 2, shown + "_", labelSize, foreground);
  if (!action_.empty()) canvas.text(gap, fieldTop + fieldHeight + 4 * labelSize, action_, std::max(1, labelSize / 2 + 1), foreground);

  if (!banner_.empty()) {
    canvas.fillRoundedRect(gap, 24 * unit, w - 2 * gap, 12 * labelSize, 6 * unit, accent);
    canvas.text(2 * gap, 24 * unit + 3 * labelSize, banner_, labelSize, Color{255, 255, 255});
  }

  // Where touches landed: a ring at each end and a line between.
  for (const auto& mark : marks_) {
    int x0 = static_cast<int>(mark.x0 * scale_), y0 = static_cast<int>(mark.y0 * scale_);
    int x1 = static_cast<int>(mark.x1 * scale_), y1 = static_cast<int>(mark.y1 * scale_);
    // Both ends are compared after conversion to pixels, so a movement smaller than a pixel draws
    // as a tap.
    if (x0 != x1 || y0 != y1) canvas.line(x0, y0, x1, y1, 2 * unit, accent);
    canvas.ring(x1, y1, 14 * unit, 3 * unit, accent);
  }

  // Comes last and paints over everything, but keeps the state, so unlocking brings the same
  // screen back. It reuses the clock text, so a time override shows here too.
  if (locked_) {
    canvas.fill(Color{0, 0, 0});
    canvas.text((w - Canvas::textWidth(clock, clockSize)) / 2, h / 3, clock, clockSize, Color{255, 255, 255});
    canvas.text((w - Canvas::textWidth("LOCKED", labelSize)) / 2, h / 3 + 10 * clockSize, "LOCKED", labelSize, Color{255, 255, 255});
  }
}

}  // namespace tessaran::device
