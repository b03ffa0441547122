// log_text_style.h: the layout of text log lines and the output format of the
// standard-output sink. The raw texts are the values' names.
#pragma once

#include <array>

#include "base/raw_enum.h"

namespace tessaran {

// compact: one line; verbose: one line with the execution context; pretty:
// several lines.
enum class LogTextStyle { compact, verbose, pretty };

template <>
struct RawEnumTable<LogTextStyle> {
  static constexpr std::array entries{RawCase{LogTextStyle::compact, "compact"}, RawCase{LogTextStyle::verbose, "verbose"},
                                      RawCase{LogTextStyle::pretty, "pretty"}};
};

// text: the formatter's lines; json and jsonl: one JSON object per line.
enum class StdoutFormat { text, json, jsonl };

template <>
struct RawEnumTable<StdoutFormat> {
  static constexpr std::array entries{RawCase{StdoutFormat::text, "text"}, RawCase{StdoutFormat::json, "json"},
                                      RawCase{StdoutFormat::jsonl, "jsonl"}};
};

}  // namespace tessaran
