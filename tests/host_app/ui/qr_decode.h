// qr_decode.h: reads the QR codes in a picture back to text, as a phone's
// camera would (libzbar), for tests of what the windows draw.
#pragma once

#include <QImage>
#include <string>
#include <vector>

namespace tessaran::testing {

// Every QR code zbar finds in the image, in its order.
std::vector<std::string> decodeQRCodes(const QImage& image);

}  // namespace tessaran::testing
