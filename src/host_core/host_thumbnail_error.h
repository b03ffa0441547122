// host_thumbnail_error.h: why a thumbnail (or a window screenshot) was not made.
#pragma once

#include <exception>

namespace tessaran {

enum class HostThumbnailErrorCase { captureFailed, encodingFailed };

struct HostThumbnailError : std::exception {
  explicit HostThumbnailError(HostThumbnailErrorCase errorCase) : errorCase(errorCase) {}
  HostThumbnailErrorCase errorCase;
  // The qualified case, as the log shows it.
  const char* what() const noexcept override {
    return errorCase == HostThumbnailErrorCase::captureFailed ? "HostThumbnailError.captureFailed"
                                                              : "HostThumbnailError.encodingFailed";
  }
  bool operator==(const HostThumbnailError& other) const { return errorCase == other.errorCase; }
};

}  // namespace tessaran
