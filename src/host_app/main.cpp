// tessaran-host: the host without a window. See host_program.h.

#include "host_app/host_program.h"

int main(int argc, char** argv) { return tessaran::runHostProgram(argc, argv, "tessaran-host", nullptr); }
