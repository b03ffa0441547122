// stalled_open.cpp: a file system that hangs, for the end-to-end tests.
//
// Preloaded (LD_PRELOAD) into a program and the children it starts, it makes
// every open() or fopen() of a path that ends with $TESSARAN_TEST_STALLED_OPEN wait
// forever, as an open() on a hung network file system waits in the kernel:
// nothing but the process's end finishes it. Other paths open as usual.
// Built without sanitizers, so that plain programs the host starts
// (/usr/bin/env) load it too; a sanitized program it is preloaded into needs
// ASAN_OPTIONS=verify_asan_link_order=0.
#undef _FORTIFY_SOURCE  // its inline open() would stand in the way of this one
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool stalls(const char* path) {
  const char* suffix = std::getenv("TESSARAN_TEST_STALLED_OPEN");
  if (suffix == nullptr || *suffix == '\0') return false;
  const std::size_t length = std::strlen(path);
  const std::size_t suffixLength = std::strlen(suffix);
  return length >= suffixLength && std::strcmp(path + length - suffixLength, suffix) == 0;
}

[[noreturn]] void stall() {
  // A signal the thread takes only ends one pause(): the open() never returns.
  for (;;) ::pause();
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The mode argument that follows `flags` when the call creates a file.
#define TESSARAN_MODE_ARGUMENT                                     \
  mode_t mode = 0;                                                 \
  if (takesMode(flags)) {                                          \
    va_list arguments;                                             \
    va_start(arguments, flags);                                    \
    mode = static_cast<mode_t>(va_arg(arguments, int));            \
    va_end(arguments);                                             \
  }

#define TESSARAN_STALLED_OPEN(name)                                             \
  extern "C" int name(const char* path, int flags, ...) {                       \
    TESSARAN_MODE_ARGUMENT                                                      \
    if (stalls(path)) stall();                                                  \
    return next<int (*)(const char*, int, ...)>(#name)(path, flags, mode);      \
  }

#define TESSARAN_STALLED_OPENAT(name)                                                   \
  extern "C" int name(int folder, const char* path, int flags, ...) {                   \
    TESSARAN_MODE_ARGUMENT                                                              \
    if (stalls(path)) stall();                                                          \
    return next<int (*)(int, const char*, int, ...)>(#name)(folder, path, flags, mode); \
  }

TESSARAN_STALLED_OPEN(open)
TESSARAN_STALLED_OPEN(open64)
TESSARAN_STALLED_OPENAT(openat)
TESSARAN_STALLED_OPENAT(openat64)

#define TESSARAN_STALLED_FOPEN(name)                                 \
  extern "C" FILE* name(const char* path, const char* mode) {        \
    if (stalls(path)) stall();                                       \
    return next<FILE* (*)(const char*, const char*)>(#name)(path, mode); \
  }

TESSARAN_STALLED_FOPEN(fopen)
TESSARAN_STALLED_FOPEN(fopen64)
