/*
 * Draws a text as a grayscale QR image: libqrencode returns one byte per module, and each dark one
 * becomes a block of black pixels on a white ground.
 */
#include "host_app/ui/qr_code_image.h"

#include <qrencode.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace tessaran {
namespace {

constexpr int kQuietZoneModules = 1;

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QImage qrCodeImage(std::string_view text) {
  // The encoder takes its length as an int, so a longer text is refused before the cast could
  // wrap.
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L));
  if (!code) return {};
  // A code 21 modules wide gives 21 + 2 = 23 modules and 23 * 8 = 184 pixels a side.
  const int modules = code->width + 2 * kQuietZoneModules;
  const int side = modules * kQRCodePixelsPerModule;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // The lowest bit of each module byte says dark.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      const int left = (x + kQuietZoneModules) * kQRCodePixelsPerModule;
      const int top = (y + kQuietZoneModules) * kQRCodePixelsPerModule;
      for (int row = top; row < top + kQRCodePixelsPerModule; ++row) {
        std::fill_n(image.scanLine(row) + left, kQRCodePixelsPerModule, 0);
      }
    }
  }
  return image;
}

}  // namespace tessaran
