// xvfb_server.h: a private X server for one test, on a display number it
// picks itself, and a few xcb helpers for windows a test draws itself.
//
//   auto server = XvfbServer::start();
//   if (!server) GTEST_SKIP() << XvfbServer::kMissing;
#pragma once

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/child_process.h"
#include "support/first_line.h"

namespace tessaran::testing {

class XvfbServer {
 public:
  static constexpr const char* kMissing = "Xvfb is not installed or did not start: X11 capture is not tested here";

  // Nothing when Xvfb is missing or does not come up within 60 s (a loaded
  // machine may take seconds; a test skipped for that would test nothing).
  static std::optional<XvfbServer> start(const std::string& screen = "1280x1024x24") {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return std::nullopt;
    XvfbServer server;
    server.process_ = std::make_shared<ChildProcess>(
        ChildProcess::spawn({.executablePath = "/usr/bin/Xvfb",
                             .arguments = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                             .standardError = ChildProcessOptions::Output::null}));
    auto number = readFirstLine(server.process_->standardOutput(), std::chrono::seconds(60));
    if (!number) return std::nullopt;
    server.display_ = ":" + *number;
    return server;
  }
  const std::string& display() const { return display_; }

 private:
  XvfbServer() = default;
  std::shared_ptr<ChildProcess> process_;  // killed and reaped with the last copy
  std::string display_;
};

// One plain window on a test's display, filled with one colour.
class TestWindow {
 public:
  TestWindow(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
             const std::string& title, const std::string& windowClass)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    std::uint32_t values[] = {screen_->black_pixel, 1};  // background, override-redirect (no window manager)
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    std::string classes = "instance";
    classes.push_back('\0');
    classes += windowClass;
    classes.push_back('\0');
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(classes.size()), classes.data());
    xcb_map_window(connection_, window_);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    sync();
  }
  ~TestWindow() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  TestWindow(const TestWindow&) = delete;

  std::uint32_t id() const { return window_; }
  // Fills the window with 0xRRGGBB.
  void fill(std::uint32_t rgb, std::uint16_t width, std::uint16_t height) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t all{0, 0, width, height};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &all);
    sync();
  }
  void move(std::int16_t x, std::int16_t y) {
    std::uint32_t position[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    sync();
  }
  void destroy() {
    xcb_destroy_window(connection_, window_);
    sync();
  }

 private:
  // A round trip: everything sent so far has been carried out.
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
};

}  // namespace tessaran::testing
