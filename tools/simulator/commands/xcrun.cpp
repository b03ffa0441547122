// The stand-in xcrun: `xcrun <tool> <arguments>` runs $DEVELOPER_DIR/usr/bin/<tool>
// with the arguments, unchanged and without a shell. It never falls back to
// another developer directory, so a wrong or missing DEVELOPER_DIR shows.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool findOnly = false;
  // The flag counts in first place only. Erasing it puts the tool name at index 0 in both modes; a
  // later -f belongs to the tool.
  if (!arguments.empty() && (arguments[0] == "-f" || arguments[0] == "--find")) {
    findOnly = true;
    arguments.erase(arguments.begin());
  }
  if (arguments.empty()) {
    std::cerr << "Usage: xcrun [-f|--find] <tool name> [<arguments>]\n";
    return 64;
  }
  const std::string& tool = arguments[0];
  // A name with a slash, or a dot name, could lead out of usr/bin once joined to the path, so it
  // is refused before the path is built.
  if (tool.empty() || tool.find('/') != std::string::npos || tool == "." || tool == "..") {
    std::cerr << "xcrun: error: invalid tool name \"" << tool << "\"\n";
    return 64;
  }
  const char* developerDir = std::getenv("DEVELOPER_DIR");
  if (developerDir == nullptr || *developerDir == '\0') {
    std::cerr << "xcrun: error: DEVELOPER_DIR is not set (the stand-in xcrun runs tools only from $DEVELOPER_DIR/usr/bin)\n";
    return 1;
  }
  std::string path = std::string(developerDir) + "/usr/bin/" + tool;
  if (::access(path.c_str(), X_OK) != 0) {
    std::cerr << "xcrun: error: unable to find utility \"" << tool << "\", not a developer tool or in PATH\n";
    return 72;
  }
  if (findOnly) {
    std::cout << path << "\n";
    return 0;
  }
  // The pointers refer into path and arguments, so neither may change before execv. The array
  // needs its closing null, and the tool sees its full path as argv[0].
  std::vector<char*> argv2;
  argv2.push_back(path.data());
  for (std::size_t index = 1; index < arguments.size(); ++index) argv2.push_back(arguments[index].data());
  argv2.push_back(nullptr);
  ::execv(path.c_str(), argv2.data());
  // Reached when execv fails, since on success it does not return.
  std::cerr << "xcrun: error: cannot run " << path << ": " << std::strerror(errno) << "\n";
  return 72;
}
