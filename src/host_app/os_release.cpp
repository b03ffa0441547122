/*
 * Reads the os-release text, parses it into a map and picks a name and a version from it, with the
 * kernel's release as the last choice for the version. Parsing and choosing take their input as
 * arguments; only currentOSInfo() touches the machine. Both chosen texts pass through the
 * sanitizer before they leave.
 */
#include "host_app/os_release.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "host_core/process_output_sanitizer.h"

namespace tessaran {
namespace {

constexpr int kMaxOSTextLength = 128;

bool isKeyCharacter(char character) {
  return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
         (character >= '0' && character <= '9') || character == '_';
}

std::string_view trimmedASCII(std::string_view text) {
  // Trimming "\r" too lets a file with CRLF line ends parse like one with plain newlines.
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string unquoted(std::string_view value) {
  std::string result;
  if (!value.empty() && value.front() == '\'') {
    // Text after the closing quote is ignored; without a closing quote the rest of the line is the
    // value.
    auto end = value.find('\'', 1);
    return std::string(value.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  if (!value.empty() && value.front() == '"') {
    for (std::size_t i = 1; i < value.size(); ++i) {
      char character = value[i];
      if (character == '"') break;
      // Only the four listed characters lose their backslash: "a\$b" gives a$b, while "a\nb" keeps
      // both the backslash and the n.
      if (character == '\\' && i + 1 < value.size() && std::string_view("$\"\\`").find(value[i + 1]) != std::string_view::npos) {
        character = value[++i];
      }
      result += character;
    }
    return result;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    result += value[i];
  }
  return result;
}

std::string readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// An empty value counts as missing, so `NAME=""` falls through to ID. The pointer refers into the
// map and is valid only as long as the map's entry.
const std::string* nonEmpty(const std::map<std::string, std::string>& release, const std::string& key) {
  auto found = release.find(key);
  return found != release.end() && !found->second.empty() ? &found->second : nullptr;
}

}  // namespace

std::map<std::string, std::string> parseOSRelease(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trimmedASCII(text.substr(0, end));
    // The last line may have no newline. npos + 1 wraps to 0, so without this test the same text
    // would be parsed again forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    std::string_view key = line.substr(0, equals);
    bool validKey = true;
    for (char character : key) validKey = validKey && isKeyCharacter(character);
    if (!validKey) continue;
    // When a key occurs twice, the later line wins.
    values[std::string(key)] = unquoted(line.substr(equals + 1));
  }
  return values;
}

HostOSInfo osInfo(const std::map<std::string, std::string>& release, std::string_view kernelRelease) {
  std::string_view name = "Linux";
  if (auto* value = nonEmpty(release, "NAME")) {
    name = *value;
  } else if (auto* id = nonEmpty(release, "ID")) {
    name = *id;
  }
  std::string_view version = kernelRelease;
  if (auto* value = nonEmpty(release, "VERSION")) {
    version = *value;
  } else if (auto* id = nonEmpty(release, "VERSION_ID")) {
    version = *id;
  }
  return HostOSInfo{ProcessOutputSanitizer::sanitize(name, kMaxOSTextLength, "Linux"),
                    ProcessOutputSanitizer::sanitize(version, kMaxOSTextLength, "unknown")};
}

HostOSInfo currentOSInfo() {
  std::string text = readFile("/etc/os-release");
  // An empty first file is treated like an absent one.
  if (text.empty()) text = readFile("/usr/lib/os-release");
  utsname system{};
  std::string kernelRelease = ::uname(&system) == 0 ? system.release : "";
  return osInfo(parseOSRelease(text), kernelRelease);
}

}  // namespace tessaran
