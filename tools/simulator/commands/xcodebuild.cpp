// The stand-in xcodebuild: answers -version, so the developer directory is whole.
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "-version") {
    std::cout << "Xcode " TESSARAN_XCODE_VERSION "\nBuild version " TESSARAN_XCODE_BUILD "\n";
    return 0;
  }
  std::cerr << "xcodebuild: error: the stand-in answers only -version\n";
  return 64;
}
