// qr_code_image.h: a link drawn as a QR code for a phone's camera.
//
// Error correction level L (the fewest modules for a text), each module a
// square of 8 × 8 pixels, black on white with a quiet zone of one module.
// The view draws it without smoothing so the modules stay sharp when
// stretched into its frame. Pure; any thread.
//
//   QImage code = qrCodeImage("tessaran://pair?payload=...");
//   if (code.isNull()) showPlaceholder();
#pragma once

#include <QImage>
#include <string_view>

namespace tessaran {

inline constexpr int kQRCodePixelsPerModule = 8;

// A null image when the text cannot be encoded (too long for any version).
QImage qrCodeImage(std::string_view text);

}  // namespace tessaran
