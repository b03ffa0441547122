/*
 * Mirrors the device's screen in an X11 window through xcb and turns clicks into taps. open()
 * connects and builds the window at 1 by 1. show() then sizes it, scales the canvas into image_
 * and paints. handleEvents() repaints from that same image_, so an Expose needs no new canvas. Two
 * sizes are kept apart: width_ and height_ follow the real window and scale the clicks, while
 * imageWidth_ and imageHeight_ describe image_.
 */
#include "device/device_window.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/json/json_writer.h"
#include "simulator_bridge/device_record.h"

namespace tessaran::device {
namespace {

// Owns the connection from construction on, so a window whose create() failed is cleaned up by the
// destructor as well.
class XcbWindow final : public DeviceWindow {
 public:
  XcbWindow(xcb_connection_t* connection, std::filesystem::path folder) : connection_(connection), folder_(std::move(folder)) {}

  ~XcbWindow() override {
    // Both ids stay 0 until create() makes them, so a failed create() frees just what exists. The
    // connection goes last because the other calls need it.
    if (gc_) xcb_free_gc(connection_, gc_);
    if (window_) xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
    xcb_disconnect(connection_);
  }

  bool create(const std::string& title) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem) return false;
    screen_ = screens.data;
    if (screen_->root_depth != 24) return false;  // the image format below is 24-bit TrueColor
    window_ = xcb_generate_id(connection_);
    // The values must follow the order of the mask bits: back pixel first, then event mask.
    std::uint32_t values[] = {screen_->black_pixel,
                              XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_BUTTON_PRESS};
    // The 1 by 1 size is a placeholder, since the device's size first arrives with show().
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    setTitle(title);
    // WM_CLASS holds two strings, instance and class, each ended by a NUL. sizeof counts the inner
    // and the closing NUL, where strlen would stop after the instance.
    const char windowClass[] = "tessaran-sim-device\0com.apple.iphonesimulator";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof windowClass, windowClass);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    // Requests are sent unchecked, so this reports a broken connection, not a single request the
    // server refused.
    return !xcb_connection_has_error(connection_);
  }

  int descriptor() const override { return xcb_get_file_descriptor(connection_); }

  // Drains the queue until xcb has no event left, including events that came in while a reply was
  // awaited. A click is scaled by points over window size: at 390 points in a window 780 wide, x
  // 200 becomes 100.
  std::vector<std::pair<double, double>> handleEvents(double widthPoints, double heightPoints) override {
    std::vector<std::pair<double, double>> taps;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      // The top bit marks events sent by another client, as window managers do with
      // ConfigureNotify, so it is masked off.
      switch (event->response_type & 0x7F) {
        case XCB_EXPOSE: paint(); break;
        case XCB_CONFIGURE_NOTIFY: {
          // Moves arrive here as well as resizes, so the frame file follows the window around the
          // root.
          auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
          width_ = configure->width;
          height_ = configure->height;
          writeFrame(widthPoints, heightPoints);
          break;
        }
        case XCB_BUTTON_PRESS: {
          auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
          // Button 1 is the first button; wheel steps arrive as higher numbers and are ignored.
          // The size tests keep the division from meeting zero.
          if (press->detail == 1 && width_ > 0 && height_ > 0) {
            taps.emplace_back(press->event_x * widthPoints / width_, press->event_y * heightPoints / height_);
          }
          break;
        }
        default: break;
      }
      std::free(event);
    }
    return taps;
  }

  void show(const Canvas& canvas, double widthPoints, double heightPoints) override {
    auto width = static_cast<int>(std::lround(widthPoints)), height = static_cast<int>(std::lround(heightPoints));
    // Compared with the last image, not the window, so a window resized by hand keeps its size
    // until the device's own size changes, as on rotation.
    if (width != imageWidth_ || height != imageHeight_) {
      imageWidth_ = width;
      imageHeight_ = height;
      std::uint32_t size[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
      xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
      // Set ahead of the ConfigureNotify so that the frame file and clicks use the new size at
      // once; the event later corrects it if the window manager chose another.
      width_ = width;
      height_ = height;
      writeFrame(widthPoints, heightPoints);
    }
    // Nearest-pixel scaling from device pixels to points; X wants BGRX here too.
    image_.resize(static_cast<std::size_t>(width) * height * 4);
    const auto& pixels = canvas.pixels();
    for (int y = 0; y < height; ++y) {
      // With a canvas 2532 high shown at 844 points, row 843 reads source row 2529, so one pixel
      // row in three is kept.
      int sourceY = std::min(canvas.height() - 1, y * canvas.height() / std::max(1, height));
      for (int x = 0; x < width; ++x) {
        int sourceX = std::min(canvas.width() - 1, x * canvas.width() / std::max(1, width));
        std::memcpy(&image_[(static_cast<std::size_t>(y) * width + x) * 4],
                    &pixels[(static_cast<std::size_t>(sourceY) * canvas.width() + sourceX) * 4], 4);
      }
    }
    paint();
  }

 private:
  void setTitle(const std::string& title) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    // Waits for the server's answer on each call. A failed reply gives XCB_ATOM_NONE, and the
    // title then stays in WM_NAME alone.
    auto atom = [&](const char* name) {
      auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
      auto* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
      xcb_atom_t result = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
      std::free(reply);
      return result;
    };
    xcb_atom_t netName = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    if (netName != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, netName, utf8, 8,
                          static_cast<std::uint32_t>(title.size()), title.data());
    }
  }

  void paint() {
    // An Expose can arrive before the first show(), when there is nothing to draw and rowBytes
    // would be 0.
    if (image_.empty()) return;
    // Stay under the server's request size: a header of 24 bytes and whole rows.
    std::size_t maxRequest = std::size_t{xcb_get_maximum_request_length(connection_)} * 4;
    std::size_t rowBytes = static_cast<std::size_t>(imageWidth_) * 4;
    // With a limit of 262140 bytes and 390 pixels a row (1560 bytes), 167 rows fit, so 844 rows go
    // out as five requests of 167 and one of 9.
    int rowsPerRequest = static_cast<int>(std::max<std::size_t>(1, (maxRequest - 64) / rowBytes));
    for (int top = 0; top < imageHeight_; top += rowsPerRequest) {
      int rows = std::min(rowsPerRequest, imageHeight_ - top);
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(imageWidth_),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(top), 0, 24,
                    static_cast<std::uint32_t>(rows * rowBytes), &image_[top * rowBytes]);
    }
    xcb_flush(connection_);
  }

  void writeFrame(double widthPoints, double heightPoints) {
    // Asks for the window's origin on the root, because a window manager may have put the window
    // inside a frame of its own, which makes parent-relative positions useless here.
    auto cookie = xcb_translate_coordinates(connection_, window_, screen_->root, 0, 0);
    auto* reply = xcb_translate_coordinates_reply(connection_, cookie, nullptr);
    if (!reply) return;
    json::JsonWriter writer;
    writer.set("x", static_cast<double>(reply->dst_x));
    writer.set("y", static_cast<double>(reply->dst_y));
    writer.set("width", static_cast<double>(width_));
    writer.set("height", static_cast<double>(height_));
    writer.set("widthPoints", widthPoints);
    writer.set("heightPoints", heightPoints);
    std::free(reply);
    try {
      sim::writeFileAtomically(folder_ / sim::DeviceFiles::kWindow, json::serialize(writer.take()) + "\n");
    } catch (const std::exception&) {
      // Without the file simctl takes coordinates as points; the window still works.
    }
  }

  xcb_connection_t* connection_;
  std::filesystem::path folder_;
  // Points into the setup data that belongs to the connection, so it must not be used after the
  // disconnect.
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  int width_ = 0, height_ = 0;
  int imageWidth_ = 0, imageHeight_ = 0;
  // Four bytes a pixel, row after row without padding; empty until the first show().
  std::vector<std::uint8_t> image_;
};

}  // namespace

std::unique_ptr<DeviceWindow> DeviceWindow::open(const std::filesystem::path& folder, const std::string& title) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even when it fails, and that object still has to be released
  // with xcb_disconnect.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  auto window = std::make_unique<XcbWindow>(connection, folder);
  if (!window->create(title)) return nullptr;
  return window;
}

}  // namespace tessaran::device
