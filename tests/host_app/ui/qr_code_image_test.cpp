#include "host_app/ui/qr_code_image.h"

#include <gtest/gtest.h>

#include "host_app/ui/qr_decode.h"

namespace tessaran {
namespace {

TEST(QRCodeImage, DecodesBackToTheTextWithSquareModules) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"ConnectLink", "https://[fd00::5]:4280/pair?code=123456&name=Lab%20box&fp=ab%3Acd"},
      {"PairingLink400Bytes", "tessaran://pair?payload=" + std::string(376, 'A')},
  };
  for (const auto& c : cases) {
    const QImage image = qrCodeImage(c.text);
    ASSERT_FALSE(image.isNull()) << c.name;
    EXPECT_EQ(image.width(), image.height()) << c.name;
    EXPECT_EQ(image.width() % kQRCodePixelsPerModule, 0) << c.name;
    // Quiet zone of one module, then a finder pattern's dark corner.
    EXPECT_EQ(qGray(image.pixel(0, 0)), 255) << c.name;
    EXPECT_EQ(qGray(image.pixel(kQRCodePixelsPerModule, kQRCodePixelsPerModule)), 0) << c.name;
    EXPECT_EQ(testing::decodeQRCodes(image), std::vector<std::string>{c.text}) << c.name;
  }
}

TEST(QRCodeImage, LevelLGivesTheSmallestSymbol) {
  // 17 bytes fit version 1 (21 modules) at level L only; level M would need version 2.
  const QImage image = qrCodeImage(std::string(17, 'x'));
  EXPECT_EQ(image.width(), (21 + 2) * kQRCodePixelsPerModule);
}

TEST(QRCodeImage, NothingToDrawGivesNoImage) {
  EXPECT_TRUE(qrCodeImage("").isNull());
  // Past the largest symbol's capacity at level L (2953 bytes).
  EXPECT_TRUE(qrCodeImage(std::string(3000, 'x')).isNull());
}

}  // namespace
}  // namespace tessaran
