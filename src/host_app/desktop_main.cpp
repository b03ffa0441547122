// tessaran: the desktop app. The same host as tessaran-host (host_program.h),
// with the tray, its popup and the windows on the main thread.

#include "host_app/host_program.h"
#include "host_app/ui/desktop_front_end.h"

int main(int argc, char** argv) {
  return tessaran::runHostProgram(argc, argv, "tessaran", tessaran::makeDesktopFrontEnd);
}
