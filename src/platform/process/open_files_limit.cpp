/*
 * Raises the soft descriptor limit to the hard one and reports the limits together with any errno.
 */
#include "platform/process/open_files_limit.h"

#include <cerrno>

namespace tessaran {

OpenFilesLimit raiseOpenFilesLimit() {
  OpenFilesLimit result;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  result.previousSoft = limit.rlim_cur;
  result.soft = limit.rlim_cur;
  result.hard = limit.rlim_max;
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur >= limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  // Updated only after the kernel accepts, so a refusal still reports the old limit.
  result.soft = limit.rlim_cur;
  return result;
}

}  // namespace tessaran
