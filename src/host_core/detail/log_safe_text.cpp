#include "host_core/detail/log_safe_text.h"

namespace tessaran::detail {
namespace {

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length in code points; continuation bytes do not start a character.
bool startsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

std::string logSafeText(std::string_view text, std::size_t maxLength, std::string_view fallback) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    line += (byte < 0x20 && !isASCIISpace(c)) || byte == 0x7f ? '?' : c;
  }
  // Line breaks inside the text are control characters too, but only after trimming the ends.
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && isASCIISpace(line[begin])) ++begin;
  while (end > begin && isASCIISpace(line[end - 1])) --end;
  line = line.substr(begin, end - begin);
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') c = '?';
  }
  if (line.empty() || line.find_first_not_of('?') == std::string::npos) return std::string(fallback.empty() ? line : fallback);

  std::size_t characters = 0;
  for (std::size_t index = 0; index < line.size(); ++index) {
    if (!startsCharacter(line[index])) continue;
    if (characters == maxLength) return line.substr(0, index) + "...";
    ++characters;
  }
  return line;
}

}  // namespace tessaran::detail
