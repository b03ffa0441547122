/*
 * Decides how Qt Quick draws by asking OpenGL for its renderer name through a throwaway context
 * and offscreen surface. The environment and an already selected software API are checked first,
 * so the probe runs only when the choice is open. A missing or CPU renderer leads to the software
 * backend.
 */
#include "host_app/ui/quick_backend.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <cstdlib>

#include "logging/log.h"

namespace tessaran {

bool environmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

namespace {

// GL_RENDERER of the OpenGL that windows would get; empty without one.
std::string openGLRenderer() {
  QOpenGLContext context;
  if (!context.create()) return {};
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
  const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  // Copied while the context is current, because the driver owns the string.
  std::string text = renderer != nullptr ? renderer : "";
  context.doneCurrent();
  return text;
}

}  // namespace

// A case-sensitive search anywhere in the name, since drivers add details around it, as in
// "llvmpipe (LLVM, 256 bits)".
bool isSoftwareOpenGLRenderer(std::string_view renderer) {
  for (std::string_view software : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"}) {
    if (renderer.find(software) != std::string_view::npos) return true;
  }
  return false;
}

QString chooseQuickBackend() {
  if (environmentSet("QT_QUICK_BACKEND") || environmentSet("QSG_RHI_BACKEND")) return {};
  if (QQuickWindow::graphicsApi() == QSGRendererInterface::Software) return QStringLiteral("software");
  const std::string renderer = openGLRenderer();
  if (!renderer.empty() && !isSoftwareOpenGLRenderer(renderer)) return {};
  // No OpenGL at all draws nothing with Qt's default either.
  Log("desktop").info("OpenGL is drawn by the CPU (" + (renderer.empty() ? std::string("none") : renderer) +
                      "): windows use Qt Quick's software backend");
  // Affects only windows created afterwards.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return QStringLiteral("software");
}

}  // namespace tessaran
