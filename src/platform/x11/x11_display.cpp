/*
 * Lists an X server's windows, copies their pixels into pooled buffers and tells when a watched
 * window was drawn on, all through one xcb connection. connect() sets up the atoms, root window
 * and screen size that the other methods rely on. grab() clips to the visible part and reads
 * through a shared memory segment kept between calls, or through GetImage. watchDamage() must
 * succeed before takeDamage() can tell drawn from unchanged. The methods change the segment and
 * damage state without a lock here.
 */
#include "platform/x11/x11_display.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/imaging/pixel_operations.h"
#include "platform/x11/xcb_library.h"

namespace tessaran {

namespace {

// Owns a reply that xcb allocated with malloc and leaves to the caller to free. Holding null is
// fine, since free ignores it. Copying is deleted because two owners would free the same reply.
template <class Reply>
struct Freed {
  Reply* reply;
  explicit Freed(Reply* value) : reply(value) {}
  ~Freed() { std::free(reply); }
  Freed(const Freed&) = delete;
  Reply* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

// The argument 1 asks only for an existing atom. A name the server doesn't know gives
// XCB_ATOM_NONE, which property() treats as an absent property.
xcb_atom_t internAtom(const XcbLibrary& xcb, xcb_connection_t* connection, const char* name) {
  Freed reply(xcb.intern_atom_reply(
      connection, xcb.intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<std::string> property(const XcbLibrary& xcb, xcb_connection_t* connection, xcb_window_t window,
                                    xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  // The length 4096 counts 32-bit units, so at most 16,384 bytes are read: 4,096 window ids, for
  // example.
  Freed reply(xcb.get_property_reply(
      connection, xcb.get_property(connection, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  return std::string(static_cast<const char*>(xcb.get_property_value(reply.reply)),
                     static_cast<std::size_t>(xcb.get_property_value_length(reply.reply)));
}

}  // namespace

struct X11Display::Connection {
  const XcbLibrary* library = nullptr;
  xcb_connection_t* connection = nullptr;
  xcb_atom_t clientList = XCB_ATOM_NONE;
  xcb_atom_t netWmName = XCB_ATOM_NONE;
  // xcb_connect returns an object even when it fails, and that object must be disconnected too.
  // The early return in connect() relies on this.
  ~Connection() {
    if (connection != nullptr) library->disconnect(connection);
  }
};

std::unique_ptr<X11Display> X11Display::connect(const std::string& display, std::string* error, bool useSharedMemory) {
  const auto unreachable = [&] {
    if (error != nullptr) *error = "the X display \"" + display + "\" cannot be reached";
    return nullptr;
  };
  const XcbLibrary* library = xcbLibrary();
  if (library == nullptr) return unreachable();
  const XcbLibrary& xcb = *library;
  auto connection = std::make_unique<Connection>();
  connection->library = library;
  // A null name makes xcb take the display from the DISPLAY variable.
  connection->connection = xcb.connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (xcb.connection_has_error(connection->connection) != 0) return unreachable();
  auto* c = connection->connection;
  connection->clientList = internAtom(xcb, c, "_NET_CLIENT_LIST");
  connection->netWmName = internAtom(xcb, c, "_NET_WM_NAME");
  auto result = std::unique_ptr<X11Display>(new X11Display(std::move(connection)));
  const xcb_screen_t* screen = xcb.setup_roots_iterator(xcb.get_setup(c)).data;
  result->root_ = screen->root;
  result->screenWidth_ = screen->width_in_pixels;
  result->screenHeight_ = screen->height_in_pixels;
  if (useSharedMemory) {
    Freed shm(xcb.shm_query_version_reply(c, xcb.shm_query_version(c), nullptr));
    // An answer to the version query is only a first sign: ensureSegment() clears the flag again
    // if the server refuses to attach.
    result->sharedMemory_ = static_cast<bool>(shm);
  }
  return result;
}

X11Display::X11Display(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

X11Display::~X11Display() {
  const XcbLibrary& xcb = *connection_->library;
  // The segment and the damage object are released while the connection is still open; connection_
  // is destroyed only after this body.
  releaseSegment();
  if (damage_ != 0) xcb.damage_destroy(connection_->connection, damage_);
}

// An xcb connection error is permanent, so once this returns true a new connection is needed.
bool X11Display::failed() const { return connection_->library->connection_has_error(connection_->connection) != 0; }

std::vector<X11Window> X11Display::listWindows() {
  const XcbLibrary& xcb = *connection_->library;
  auto* c = connection_->connection;
  std::vector<xcb_window_t> ids;
  // The window manager's list is preferred; if it is absent or empty, the root's direct children
  // are used. The property is raw bytes, so 12 bytes give three ids.
  if (auto list = property(xcb, c, root_, connection_->clientList); list && !list->empty()) {
    ids.resize(list->size() / sizeof(xcb_window_t));
    std::memcpy(ids.data(), list->data(), ids.size() * sizeof(xcb_window_t));
  } else {
    Freed tree(xcb.query_tree_reply(c, xcb.query_tree(c, root_), nullptr));
    if (tree) {
      auto* children = xcb.query_tree_children(tree.reply);
      // The children lie inside the reply, so they are copied before it is freed.
      ids.assign(children, children + xcb.query_tree_children_length(tree.reply));
    }
  }
  std::vector<X11Window> windows;
  for (xcb_window_t id : ids) {
    Freed attributes(xcb.get_window_attributes_reply(c, xcb.get_window_attributes(c, id), nullptr));
    // A window can vanish between the listing and this query; it then has no reply and is skipped,
    // as when frame() fails below.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    auto frame = this->frame(id);
    if (!frame) continue;
    X11Window window{.id = id, .frame = *frame, .viewable = true};
    auto title = property(xcb, c, id, connection_->netWmName);
    if (!title) title = property(xcb, c, id, XCB_ATOM_WM_NAME);
    window.title = title.value_or("");
    // WM_CLASS is "instance\0class\0".
    if (auto windowClass = property(xcb, c, id, XCB_ATOM_WM_CLASS)) {
      auto separator = windowClass->find('\0');
      if (separator != std::string::npos) {
        // For "xterm\0XTerm\0" this leaves "XTerm\0", and the next line cuts it to "XTerm".
        std::string name = windowClass->substr(separator + 1);
        window.windowClass = name.substr(0, name.find('\0'));
      }
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

// Gives the window's place relative to the root. GetGeometry's own position is relative to the
// parent, which may be a window manager's frame, so the window's origin is translated instead.
// Both requests go out before either reply is awaited, which saves a round trip.
std::optional<X11Frame> X11Display::frame(std::uint32_t window) {
  const XcbLibrary& xcb = *connection_->library;
  auto* c = connection_->connection;
  auto geometryCookie = xcb.get_geometry(c, window);
  auto translateCookie = xcb.translate_coordinates(c, window, root_, 0, 0);
  Freed geometry(xcb.get_geometry_reply(c, geometryCookie, nullptr));
  Freed translated(xcb.translate_coordinates_reply(c, translateCookie, nullptr));
  if (!geometry || !translated) return std::nullopt;
  return X11Frame{translated->dst_x, translated->dst_y, geometry->width, geometry->height};
}

// Makes the shared segment hold at least `size` bytes. It grows but never shrinks: after a
// 40,000-byte grab, a 10,000-byte one reuses the same memory. On false, grab() falls back to
// GetImage in the same call.
bool X11Display::ensureSegment(std::size_t size) {
  const XcbLibrary& xcb = *connection_->library;
  if (segmentMemory_ != nullptr && segmentSize_ >= size) return true;
  releaseSegment();
  auto* c = connection_->connection;
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* memory = shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  xcb_shm_seg_t segment = xcb.generate_id(c);
  // request_check waits for the server's answer, so the removal below comes after its attach. A
  // segment marked for removal lasts until the last process detaches, so both mappings stay usable
  // and nothing is left behind after a crash.
  auto* failure = xcb.request_check(c, xcb.shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0));
  // Once the server holds it (or has refused it), nobody else may find the segment.
  shmctl(id, IPC_RMID, nullptr);
  if (failure != nullptr) {
    std::free(failure);
    shmdt(memory);
    sharedMemory_ = false;  // a remote or restricted server: GetImage from now on
    return false;
  }
  // The members are set only on success, so releaseSegment() never sees a half-made segment.
  segment_ = segment;
  segmentId_ = id;
  segmentMemory_ = memory;
  segmentSize_ = size;
  return true;
}

void X11Display::releaseSegment() {
  const XcbLibrary& xcb = *connection_->library;
  // A null segmentMemory_ means there is no segment, so repeated calls do nothing.
  if (segmentMemory_ == nullptr) return;
  xcb.shm_detach(connection_->connection, segment_);
  // Without the flush the detach could wait in xcb's buffer while the server keeps the memory
  // mapped.
  xcb.flush(connection_->connection);
  shmdt(segmentMemory_);
  segmentMemory_ = nullptr;
  segmentSize_ = 0;
  segmentId_ = -1;
}

// Edges are relative to the window, with right and bottom exclusive. On a 1920-wide screen, a
// 200-wide window at x = -30 gives left 30, right 200; at x = 1800, right is 120; at x = 2000,
// right is -80, below left, which callers read as nothing visible.
X11Display::VisiblePart X11Display::visiblePart(const X11Frame& frame) const {
  // GetImage refuses a window that is partly off the screen: only the visible part is read.
  return {.left = std::max(0, -frame.x),
          .top = std::max(0, -frame.y),
          .right = std::min(frame.width, screenWidth_ - frame.x),
          .bottom = std::min(frame.height, screenHeight_ - frame.y)};
}

std::shared_ptr<PixelBuffer> X11Display::grab(std::uint32_t window, PixelBufferPool& pool) {
  const XcbLibrary& xcb = *connection_->library;
  auto* c = connection_->connection;
  auto frame = this->frame(window);
  // The pool's buffers have one fixed size, so a resized window gives nullptr until the caller
  // brings a pool of the new size.
  if (!frame || frame->width != pool.dimensions().width || frame->height != pool.dimensions().height) return nullptr;
  auto image = pool.makeBuffer();
  if (!image) return nullptr;

  const auto [left, top, right, bottom] = visiblePart(*frame);
  bool whole = left == 0 && top == 0 && right == frame->width && bottom == frame->height;
  // Parts outside the screen are never written below, so they are zeroed first.
  if (!whole) std::memset(image->plane(0), 0, image->byteCount());
  // A window wholly off the screen yields an opaque black image, not a failure.
  if (right <= left || bottom <= top) {
    setOpaque(image->plane(0), image->bytesPerRow(0), image->width(), image->height());
    return image;
  }
  auto width = static_cast<std::uint16_t>(right - left), height = static_cast<std::uint16_t>(bottom - top);
  // Four bytes per pixel: with left 30, writing starts 120 bytes into row `top`.
  std::uint8_t* target = image->plane(0) + static_cast<std::size_t>(top) * image->bytesPerRow(0) + left * 4;
  std::size_t bytes = std::size_t{width} * height * 4;

  if (sharedMemory_ && ensureSegment(bytes)) {
    Freed reply(xcb.shm_get_image_reply(
        c,
        xcb.shm_get_image(c, window, static_cast<std::int16_t>(left), static_cast<std::int16_t>(top), width, height,
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
        nullptr));
    // The reply arrives after the server has filled the segment, so the memory is read only from
    // here on. A smaller size means fewer than four bytes per pixel, which the row copies could
    // not use.
    if (!reply || reply->size < bytes) return nullptr;
    // Rows are packed at width * 4 in the segment but lie bytesPerRow apart in the image, so they
    // are copied one by one.
    for (int row = 0; row < height; ++row)
      std::memcpy(target + static_cast<std::size_t>(row) * image->bytesPerRow(0),
                  static_cast<const std::uint8_t*>(segmentMemory_) + static_cast<std::size_t>(row) * width * 4,
                  std::size_t{width} * 4);
  } else {
    Freed reply(xcb.get_image_reply(c,
                                    xcb.get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(left),
                                                  static_cast<std::int16_t>(top), width, height, ~0u),
                                    nullptr));
    if (!reply || static_cast<std::size_t>(xcb.get_image_data_length(reply.reply)) < bytes) return nullptr;
    const std::uint8_t* data = xcb.get_image_data(reply.reply);
    for (int row = 0; row < height; ++row)
      std::memcpy(target + static_cast<std::size_t>(row) * image->bytesPerRow(0),
                  data + static_cast<std::size_t>(row) * width * 4, std::size_t{width} * 4);
  }
  // In a 24-bit-deep window the fourth byte carries no alpha, so it is set for the whole image.
  setOpaque(image->plane(0), image->bytesPerRow(0), image->width(), image->height());
  return image;
}

// Tries one pixel at the visible corner instead of a full grab. With nothing visible it answers
// true, since grab() reads nothing from the server then either.
bool X11Display::canRead(std::uint32_t window) {
  const XcbLibrary& xcb = *connection_->library;
  auto* c = connection_->connection;
  auto frame = this->frame(window);
  if (!frame) return false;
  const auto [left, top, right, bottom] = visiblePart(*frame);
  if (right <= left || bottom <= top) return true;
  Freed reply(xcb.get_image_reply(c,
                                  xcb.get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(left),
                                                static_cast<std::int16_t>(top), 1, 1, ~0u),
                                  nullptr));
  return reply && xcb.get_image_data_length(reply.reply) >= 4;
}

bool X11Display::watchDamage(std::uint32_t window) {
  const XcbLibrary& xcb = *connection_->library;
  auto* c = connection_->connection;
  const xcb_query_extension_reply_t* extension = xcb.get_extension_data(c, xcb.damage_id);
  if (extension == nullptr || !extension->present) return false;
  // A client announces its version of an extension before using it. Only the damage reply decides
  // the result.
  Freed fixes(xcb.xfixes_query_version_reply(c, xcb.xfixes_query_version(c, 5, 0), nullptr));
  Freed version(xcb.damage_query_version_reply(c, xcb.damage_query_version(c, 1, 1), nullptr));
  if (!version) return false;
  // Checked, so the server has made the damage object before this returns:
  // another client's drawing that the server took first would otherwise
  // fall before the watch and never be reported.
  const auto id = xcb.generate_id(c);
  if (Freed error(xcb.request_check(
          c, xcb.damage_create_checked(c, id, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
      error) {
    return false;  // the window is gone
  }
  // The server assigns event numbers per extension, so the base is kept for takeDamage() to
  // compare with.
  damageEvent_ = extension->first_event;
  damage_ = id;
  // Starts as damaged, so the first takeDamage() reports the content that was there before the
  // watch.
  damaged_ = true;
  return true;
}

bool X11Display::takeDamage() {
  const XcbLibrary& xcb = *connection_->library;
  // Without a watch every call answers true, so the caller treats the window as always changed.
  if (damage_ == 0) return true;
  auto* c = connection_->connection;
  // Drains the whole queue, so many notifications count as one. Other events are dropped, so
  // nothing else can wait for events on this connection.
  while (xcb_generic_event_t* event = xcb.poll_for_event(c)) {
    // The mask removes the top bit, which marks events sent by another client.
    if ((event->response_type & 0x7F) == damageEvent_ + XCB_DAMAGE_NOTIFY) damaged_ = true;
    std::free(event);
  }
  if (!damaged_) return false;
  // At the non-empty level the server notifies only when the damage region stops being empty, so
  // it must be emptied each time. A drawing that lands before the subtract brings no new event,
  // but a grab made after this returns includes it.
  damaged_ = false;
  // Re-arm: the next drawing sends a new notification.
  xcb.damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
  xcb.flush(c);
  return true;
}

}  // namespace tessaran
