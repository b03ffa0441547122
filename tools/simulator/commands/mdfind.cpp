// The stand-in mdfind: answers the Xcode query with the configured application
// paths (R/etc/tessaran-sim/mdfind-xcode, or $TESSARAN_MDFIND_XCODE, one path a
// line) and every other query with nothing.
#include <iostream>
#include <string>

#include "commands/tool_root_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: mdfind <query>\n";
    return 64;
  }
  std::string query = argv[1];
  if (query != "kMDItemCFBundleIdentifier == 'com.apple.dt.Xcode'") return 0;
  auto paths = tessaran::standin::setting("TESSARAN_MDFIND_XCODE", "mdfind-xcode");
  if (paths) std::cout << *paths << (paths->empty() || paths->back() == '\n' ? "" : "\n");
  return 0;
}
