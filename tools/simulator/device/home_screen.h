// home_screen.h: what the device shows, and how it is drawn.
//
// HomeScreen holds the device's visible state (orientation, appearance, typed
// text, where touches landed, the last banner) and draws it into a canvas at
// the device's pixel size for the current orientation. Coordinates it is
// given are in points.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "device/canvas.h"
#include "models/input_payloads.h"

namespace tessaran::device {

class HomeScreen {
 public:
  HomeScreen(std::string name, std::string runtime, int portraitWidth, int portraitHeight, double scale);

  // Pixel size in the current orientation.
  int width() const;
  int height() const;
  double scale() const { return scale_; }
  double widthPoints() const { return width() / scale_; }
  double heightPoints() const { return height() / scale_; }

  void setOrientation(SimulatorOrientation orientation) { orientation_ = orientation; }
  SimulatorOrientation orientation() const { return orientation_; }
  void setAppearance(std::string style) { appearance_ = std::move(style); }
  void setStatusBar(std::map<std::string, std::string> overrides) { statusBar_ = std::move(overrides); }

  void markTouch(double x, double y);
  void markSwipe(double x0, double y0, double x1, double y1);
  void type(std::string_view text);
  void backspace();
  void pressHome();
  void toggleLock() { locked_ = !locked_; }
  void showBanner(std::string text) { banner_ = std::move(text); }
  void showAction(std::string text) { action_ = std::move(text); }
  // Motion: the tiles give way to a scrolling wall of coloured blocks with a
  // strip of fresh detail and a bouncing ball, new in every frame, as a game
  // or a video keeps the whole screen busy. Each advance() moves it one frame.
  void setMotion(bool on) { motion_ = on; }
  bool motion() const { return motion_; }
  void advance() { ++motionFrame_; }

  // The large clock's text at `now`: the time of day to the second, or the
  // status bar's time override, which holds the screen still as it holds the
  // status bar's clock on a device set up for screenshots.
  std::string clockFace(std::chrono::system_clock::time_point now) const;

  // Draws the whole screen as it is at `now`.
  void draw(Canvas& canvas, std::chrono::system_clock::time_point now) const;

 private:
  void drawMotion(Canvas& canvas, int top, int height) const;

  struct Mark {
    double x0, y0, x1, y1;
  };

  std::string name_;
  std::string runtime_;
  int portraitWidth_;
  int portraitHeight_;
  double scale_;
  SimulatorOrientation orientation_ = SimulatorOrientation::portrait;
  std::string appearance_ = "light";
  std::map<std::string, std::string> statusBar_;
  std::deque<Mark> marks_;
  std::string typed_;
  std::string banner_;
  std::string action_;
  bool locked_ = false;
  bool motion_ = false;
  std::uint64_t motionFrame_ = 0;
};

}  // namespace tessaran::device
