// content_mode.h: what a simulator's screen is showing, as the adaptation
// messages name it ("static", "scrolling", "animating", "video") and the
// content classifier labels it.
#pragma once

#include <array>

#include "base/raw_enum.h"

namespace tessaran {

// `static` is a keyword, hence staticContent; its text is "static".
enum class ContentMode { staticContent, scrolling, animating, video };

template <>
struct RawEnumTable<ContentMode> {
  static constexpr std::array entries{RawCase{ContentMode::staticContent, "static"},
                                      RawCase{ContentMode::scrolling, "scrolling"},
                                      RawCase{ContentMode::animating, "animating"},
                                      RawCase{ContentMode::video, "video"}};
};

}  // namespace tessaran
