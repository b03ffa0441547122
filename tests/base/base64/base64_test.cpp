#include <gtest/gtest.h>

#include "base/base64/base64.h"

namespace tessaran {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
    auto decoded = base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  const Bytes special{0xfb, 0xff};
  EXPECT_EQ(base64Encode(special), "+/8=");
  EXPECT_EQ(base64Encode(special, Base64Alphabet::url, false), "-_8");
  EXPECT_EQ(base64Decode("-_8=", Base64Alphabet::url), special);
}

TEST(Base64, DecodingIsStrict) {
  for (const char* bad : {"Zg=", "Zg", "Z", "Zm9v YmFy", "Zm9v\nYmFy", "Zg==Zg==", "Z===", "=Zg=", "-_8="}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
  // The bits a padding drops must be zero, else two texts would decode to one
  // value: "Zh==" next to "Zg==", "Zm9=" next to "Zm8=".
  for (const char* bad : {"Zh==", "Zm9=", "Zm9vZm9="}) {
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(base64Decode("Zm8="), (Bytes{'f', 'o'}));
  EXPECT_EQ(base64Decode("+/8=", Base64Alphabet::url), std::nullopt);
}

}  // namespace
}  // namespace tessaran
