// tool_root_files.h: where the stand-in system tools keep their settings.
//
// The stand-ins of /usr/bin live in R/usr/bin; their settings in
// R/etc/tessaran-sim/, which the build writes. An environment variable, when
// set, replaces a setting (tests use it to make a tool fail or answer otherwise).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tessaran::standin {

// R, from this program's own path R/usr/bin/<tool>.
inline std::filesystem::path toolRoot() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path().parent_path().parent_path();
}

// The variable's value when set, else the setting file's contents, else nothing.
inline std::optional<std::string> setting(const char* variable, const char* file) {
  if (const char* value = std::getenv(variable)) return std::string(value);
  std::ifstream in(toolRoot() / "etc/tessaran-sim" / file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string trimmed(std::string text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  return text.substr(start);
}

}  // namespace tessaran::standin
