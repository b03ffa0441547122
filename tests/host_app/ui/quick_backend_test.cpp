#include <gtest/gtest.h>

#include "host_app/ui/quick_backend.h"

namespace tessaran {
namespace {

// OpenGL drawn by the CPU gets the software backend; a GPU's keeps Qt's default.
TEST(QuickBackend, KnowsOpenGLDrawnByTheCPU) {
  const std::pair<const char*, bool> cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"", false},
  };
  for (const auto& [renderer, software] : cases) EXPECT_EQ(isSoftwareOpenGLRenderer(renderer), software) << renderer;
}

}  // namespace
}  // namespace tessaran
