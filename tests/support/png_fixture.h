// png_fixture.h: PNG files for tests, made with libpng's simple writer.
#pragma once

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tessaran::testing {

// A width × height PNG whose every pixel is `bgra` (straight alpha).
inline std::string solidPng(std::uint32_t width, std::uint32_t height, std::uint32_t bgra) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t index = 0; index < pixels.size(); index += 4) std::memcpy(&pixels[index], &bgra, 4);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// The signature and a valid IHDR chunk announcing width × height 8-bit RGBA
// pixels, and nothing after it.
inline std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  auto bigEndian = [](std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  };
  std::string chunk = "IHDR";
  bigEndian(chunk, width);
  bigEndian(chunk, height);
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  bigEndian(out, 13);
  out += chunk;
  bigEndian(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
  return out;
}

}  // namespace tessaran::testing
