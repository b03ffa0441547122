/*
 * Copies a picture into packed 8-bit gray pixels, scans them with zbar for QR codes alone and
 * returns the data of each symbol found.
 */
#include "qr_decode.h"

#include <zbar.h>

namespace tessaran::testing {

std::vector<std::string> decodeQRCodes(const QImage& picture) {
  const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
  std::vector<unsigned char> pixels;
  pixels.reserve(static_cast<std::size_t>(gray.width()) * static_cast<std::size_t>(gray.height()));
  for (int y = 0; y < gray.height(); ++y) {
    const auto* line = gray.constScanLine(y);
    // Copied row by row because QImage pads scan lines to 4 bytes: a 21-pixel row occupies 24,
    // while zbar expects exactly width times height.
    pixels.insert(pixels.end(), line, line + gray.width());
  }
  zbar::ImageScanner scanner;
  // ZBAR_NONE addresses every symbology, so this must come before QR is enabled.
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::Image image(static_cast<unsigned>(gray.width()), static_cast<unsigned>(gray.height()), "Y800", pixels.data(),
                    pixels.size());
  scanner.scan(image);
  std::vector<std::string> texts;
  for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol) texts.push_back(symbol->get_data());
  // zbar must not free the vector's bytes.
  image.set_data(nullptr, 0);
  return texts;
}

}  // namespace tessaran::testing
