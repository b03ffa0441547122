// open_files_limit.h: the process's limit on open descriptors.
//
// A host serves many streams, each with sockets and pipes of its own; the
// usual soft limit (1024) is far below what the system allows. A server
// raises its soft limit to the hard one at start, before any thread runs.
//
//   const OpenFilesLimit limit = raiseOpenFilesLimit();
//   if (limit.soft < limit.hard) ... // the system refused
#pragma once

#include <sys/resource.h>

namespace tessaran {

struct OpenFilesLimit {
  rlim_t previousSoft = 0;  // before the call
  rlim_t soft = 0;          // now
  rlim_t hard = 0;
  int error = 0;  // errno of a refused raise, else 0
};

// Sets the soft RLIMIT_NOFILE to the hard limit (an unlimited hard limit
// leaves the soft one where it is: the kernel takes no more than nr_open).
OpenFilesLimit raiseOpenFilesLimit();

}  // namespace tessaran
