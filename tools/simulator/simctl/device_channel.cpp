// How simctl reaches a running device process: its input socket and its framebuffer.
#include <png.h>

#include <vector>

#include "base/json/json_writer.h"
#include "simctl/simctl.h"
#include "simulator_bridge/hid_protocol.h"
#include "simulator_bridge/shared_framebuffer.h"

namespace tessaran::simctl {

// Opens a new connection to the device's input socket for each request. A HidError from connecting
// or from the request becomes a simError, so a caller that gets control back knows neither step
// raised one.
void deliverToDevice(const Context& context, const sim::DeviceRecord& device, const json::Json& request) {
  try {
    auto connection = sim::HidConnection::connect(context.set.file(device.udid, sim::DeviceFiles::kHidSocket));
    connection.request(request);
  } catch (const sim::HidError& error) {
    simError(std::string("The device did not take the request: ") + error.what(), 60);
  }
}

namespace {

// libpng calls this with each piece of encoded output; the io pointer is the string given to
// png_set_write_fn.
void appendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports a failure by a longjmp back into this frame, so nothing in
// it is made or changed between the setjmp and that jump.
bool writePng(png_structp writer, png_infop info, std::uint32_t width, std::uint32_t height, png_bytep* rows,
              std::string* out) {
  if (setjmp(png_jmpbuf(writer))) return false;
  png_set_write_fn(writer, out, appendToString, nullptr);
  png_set_IHDR(writer, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(writer, 1);  // screenshots are taken often; speed over size
  png_write_info(writer, info);
  // Set after the header is written and before the rows, where libpng expects transforms. It swaps
  // blue and red on output, so BGRA bytes in the framebuffer become the RGBA declared above.
  png_set_bgr(writer);
  png_write_image(writer, rows);
  png_write_end(writer, nullptr);
  return true;
}

}  // namespace

std::string screenshotPng(const Context& context, const sim::DeviceRecord& device) {
  auto framebuffer = sim::SharedFramebuffer::open(context.set.file(device.udid, sim::DeviceFiles::kFramebuffer));
  if (!framebuffer) simError("Unable to take screenshot: the device has no framebuffer", 2);
  std::vector<std::uint8_t> pixels;
  auto frame = framebuffer->copyFrame(pixels);
  if (!frame) simError("Unable to take screenshot: the framebuffer stayed busy", 35);

  // Rows are found by stride, not width, so padding at a row's end is skipped: with a stride of
  // 4096, row 2 starts at byte 8192. The pointers refer into pixels, which must not be resized
  // until encoding ends.
  std::vector<png_bytep> rows(frame->height);
  for (std::uint32_t row = 0; row < frame->height; ++row) rows[row] = pixels.data() + std::size_t{row} * frame->stride;
  std::string png;
  // Null handlers select libpng's default error path, which jumps to the setjmp in writePng.
  png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = writer ? png_create_info_struct(writer) : nullptr;
  const bool written = writer && info && writePng(writer, info, frame->width, frame->height, rows.data(), &png);
  // Releases the structs whether or not encoding worked, and before simError throws out of this
  // function.
  png_destroy_write_struct(&writer, writer && info ? &info : nullptr);
  if (!written) simError("Unable to take screenshot: cannot encode PNG", 12);
  return png;
}

}  // namespace tessaran::simctl
