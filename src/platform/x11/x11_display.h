// x11_display.h: the windows of an X display, and their pixels.
//
// X11Display is one connection to a display. It lists the viewable top-level
// windows (the window manager's _NET_CLIENT_LIST, else the root's children)
// with their titles, WM_CLASS class and frames on the root window, and grabs
// a window's pixels as an opaque BGRA image: through a shared-memory segment
// (MIT-SHM; 0600 and removed as soon as the server has attached it) when the
// server offers it, else through plain GetImage. The part of a window that
// lies off the screen comes out black. With DAMAGE it tells whether a window
// changed since the last look.
//
// Not thread-safe: one connection per thread (each capture session has its
// own). Every X client may read every window; nothing here asks permission.
//
//   auto display = X11Display::connect(":0");          // nullptr: the display refused us
//   for (auto& window : display->listWindows()) ...
//   auto image = display->grab(window.id, pool);        // nullopt: the window is gone
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imaging/pixel_buffer.h"

namespace tessaran {

struct X11Frame {
  // On the root window, in pixels.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const X11Frame&) const = default;
};

struct X11Window {
  std::uint32_t id = 0;
  std::string title;        // _NET_WM_NAME, else WM_NAME
  std::string windowClass;  // the class part of WM_CLASS
  X11Frame frame;
  bool viewable = false;
};

class X11Display {
 public:
  // The display's name ("" or ":N"); nullptr when it cannot be reached, with
  // the reason in `error` when given. `useSharedMemory` false keeps MIT-SHM unused.
  static std::unique_ptr<X11Display> connect(const std::string& display, std::string* error = nullptr,
                                             bool useSharedMemory = true);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // The viewable top-level windows, bottom to top. Empty when the
  // connection has failed (see failed()).
  std::vector<X11Window> listWindows();
  // The window's frame on the root window; nothing when it is gone or unmapped.
  std::optional<X11Frame> frame(std::uint32_t window);
  // The window's pixels, from a buffer of `pool` (whose size must be the
  // window's: use frame() first). Nothing when the window is gone, the pool
  // has no free buffer, or the server failed the request.
  std::shared_ptr<PixelBuffer> grab(std::uint32_t window, PixelBufferPool& pool);
  // Whether grab() would read the window: the same refusals, decided by
  // reading one pixel of its visible part (plain GetImage), so a check that
  // repeats costs no whole-window copy. True for a window wholly off the
  // screen, whose grab is black without asking the server.
  bool canRead(std::uint32_t window);

  // Starts watching the window's content; false when DAMAGE is missing or
  // the window is gone. Drawing the server takes after this returns is
  // reported by takeDamage().
  bool watchDamage(std::uint32_t window);
  // True when the watched window was drawn since the last true answer (also
  // when nothing is watched, so callers grab every time). A true answer is
  // followed by a grab: the grab sees what was drawn before it, and drawing
  // after it is reported again.
  bool takeDamage();

  bool usesSharedMemory() const { return sharedMemory_; }
  bool failed() const;
  // The screen's size in pixels.
  std::int32_t screenWidth() const { return screenWidth_; }
  std::int32_t screenHeight() const { return screenHeight_; }

 private:
  struct Connection;
  // The part of a window's frame on the screen, in the window's own pixels
  // (empty when right <= left or bottom <= top).
  struct VisiblePart {
    std::int32_t left, top, right, bottom;
  };

  explicit X11Display(std::unique_ptr<Connection> connection);
  VisiblePart visiblePart(const X11Frame& frame) const;
  bool ensureSegment(std::size_t size);
  void releaseSegment();

  std::unique_ptr<Connection> connection_;
  bool sharedMemory_ = false;
  std::int32_t screenWidth_ = 0;
  std::int32_t screenHeight_ = 0;
  std::uint32_t root_ = 0;
  std::uint8_t damageEvent_ = 0;
  std::uint32_t damage_ = 0;
  bool damaged_ = true;
  std::uint32_t segment_ = 0;
  int segmentId_ = -1;
  void* segmentMemory_ = nullptr;
  std::size_t segmentSize_ = 0;
};

}  // namespace tessaran
