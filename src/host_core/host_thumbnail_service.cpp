/*
 * Captures simulator screens as JPEG, with a fallback from one source to another, and encodes
 * captured frames. captureThumbnails awaits captureThumbnail for one target after another, so the
 * captures of one refresh do not overlap. captureThumbnail tries the simulator operation, then the
 * window one, and turns what they throw into log lines and an empty result. encodeJPEG brings a
 * frame to BGRA and hands it to encodeImageJPEG, which scales and compresses; both report failure
 * by throwing HostThumbnailError.
 */
#include "host_core/host_thumbnail_service.h"

#include <cstdio>

#include "host_core/host_pixel_buffer_cropper.h"
#include "host_core/host_thumbnail_error.h"
#include "logging/log.h"
#include "platform/imaging/jpeg_codec.h"
#include "platform/imaging/pixel_operations.h"

namespace tessaran {
namespace {

const Log& thumbnailLog() {
  static const Log log("thumbnails");
  return log;
}

// Milliseconds as the finish line shows them ("%.0f").
std::string formatMilliseconds(std::chrono::nanoseconds elapsed) {
  char text[64];
  // Rounds to whole milliseconds: 12,345,678 ns becomes 12.345678 and prints as "12ms".
  std::snprintf(text, sizeof text, "%.0fms", static_cast<double>(elapsed.count()) / 1e6);
  return text;
}

}  // namespace

std::string thumbnailErrorDescription(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the type behind an exception_ptr is told; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

asio::awaitable<std::optional<JPEGData>> HostThumbnailService::captureThumbnail(SimulatorTargetSummary target,
                                                                                 std::optional<double> maxPixelSize) const {
  const Log& log = thumbnailLog();
  // co_await is not allowed inside a catch handler, so the handlers only store the exception and
  // the fallback runs after them. The first failure is logged before the second can overwrite it.
  std::exception_ptr failure;
  try {
    JPEGData data = co_await captureSimulator(target.udid, maxPixelSize);
    log.debug("thumbnail capture success backend=iosurface");
    co_return data;
  } catch (...) {
    failure = std::current_exception();
  }
  log.debug("thumbnail capture failed backend=iosurface error=" + thumbnailErrorDescription(failure));
  if (!target.windowID) co_return std::nullopt;
  try {
    JPEGData data = co_await captureWindow(*target.windowID, maxPixelSize);
    log.debug("thumbnail capture success backend=window");
    co_return data;
  } catch (...) {
    failure = std::current_exception();
  }
  log.debug("thumbnail capture failed backend=window error=" + thumbnailErrorDescription(failure));
  co_return std::nullopt;
}

asio::awaitable<std::map<std::string, JPEGData>> HostThumbnailService::captureThumbnails(
    std::vector<SimulatorTargetSummary> targets, std::optional<double> maxPixelSize,
    std::map<std::string, SimulatorScreenInfo> /*screenInfoByUDID*/) const {
  const Log& log = thumbnailLog();
  const auto started = now();
  log.debug("thumbnail refresh start targets=" + std::to_string(targets.size()));
  std::map<std::string, JPEGData> result;
  std::size_t failed = 0;
  for (const auto& target : targets) {
    std::optional<JPEGData> data = co_await captureThumbnail(target, maxPixelSize);
    if (data) {
      // Targets that share a UDID share one entry, the later image replacing the earlier. Three
      // targets, two of them alike, all captured, log captured=2 failed=0.
      result[target.udid] = std::move(*data);
    } else {
      ++failed;
    }
  }
  const std::string line = "thumbnail refresh finish targets=" + std::to_string(targets.size()) +
                           " captured=" + std::to_string(result.size()) + " failed=" + std::to_string(failed) +
                           " duration=" + formatMilliseconds(now() - started);
  if (failed == 0) {
    log.debug(line);
  } else {
    log.warning(line);
  }
  co_return result;
}

JPEGData HostThumbnailService::encodeJPEG(const PixelBufferRef& pixelBuffer, std::optional<double> maxPixelSize) {
  if (!pixelBuffer) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
  // A BGRA frame is encoded without a copy; another format needs a second buffer of the same size.
  if (pixelBuffer->format() == PixelFormat::bgra) return encodeImageJPEG(pixelBuffer, maxPixelSize);
  auto image = PixelBuffer::create(pixelBuffer->dimensions(), PixelFormat::bgra);
  if (!image || !convertToBGRA(*pixelBuffer, *image)) throw HostThumbnailError(HostThumbnailErrorCase::captureFailed);
  return encodeImageJPEG(std::move(image), maxPixelSize);
}

JPEGData HostThumbnailService::encodeImageJPEG(const PixelBufferRef& image, std::optional<double> maxPixelSize) {
  if (!image) throw HostThumbnailError(HostThumbnailErrorCase::encodingFailed);
  PixelBufferRef scaled = downscaledImage(image, maxPixelSize);
  // Unqualified, the name would find the static member encodeJPEG instead of the codec's function.
  auto data = tessaran::encodeJPEG(*scaled, kJPEGQuality);
  if (!data || data->empty()) throw HostThumbnailError(HostThumbnailErrorCase::encodingFailed);
  return std::move(*data);
}

}  // namespace tessaran
