#include "base/dynamic_library/dynamic_library.h"

#include <dlfcn.h>

namespace tessaran {

std::optional<DynamicLibrary> DynamicLibrary::open(const char* fileName, std::string& failure) {
  // Local: the host's own symbols and the other libraries never bind to it by accident.
  void* handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    failure = reason ? reason : std::string("cannot open ") + fileName;
    return std::nullopt;
  }
  return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace tessaran
