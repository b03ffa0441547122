// dynamic_library.h: a shared library the host opens the first time it needs it.
//
// What the loader maps before main is most of a host's start, so libraries
// that only a later feature calls (the Secret Service, Avahi, the journal)
// are opened by that feature instead of being linked. A library is opened by
// the name the linker would have recorded (its soname), with RTLD_NOW so a
// missing function shows when it opens, not when a call jumps to it; it is
// never closed (their global state and threads live until the process ends).
// Each user resolves its functions into a table of pointers under the
// library's own names, one table for the process (openedOnce):
//
//   struct AvahiLibrary { decltype(&::avahi_strerror) strerror = nullptr; ... };
//   const AvahiLibrary* avahiLibrary() {
//     return openedOnce<AvahiLibrary>("libavahi-client.so.3", [](const DynamicLibrary& library, AvahiLibrary& avahi) {
//       return library.resolve("avahi_strerror", avahi.strerror) && ...;
//     });
//   }
#pragma once

#include <optional>
#include <string>

// The text of a name once the preprocessor has expanded it: the exported name
// of a function that its header renames per version (u_charType is
// u_charType_72 for ICU 72, x264_encoder_open is x264_encoder_open_164).
#define TESSARAN_EXPANDED_NAME(name) TESSARAN_EXPANDED_NAME_TEXT(name)
#define TESSARAN_EXPANDED_NAME_TEXT(name) #name

namespace tessaran {

class DynamicLibrary {
 public:
  // The library named `fileName`, through the loader's search path; nothing
  // when it cannot be opened, with the loader's reason in `failure`.
  static std::optional<DynamicLibrary> open(const char* fileName, std::string& failure);

  // Whether the library (or one it depends on) defines `name`; `function`
  // holds it then, nullptr otherwise.
  template <class Function>
  bool resolve(const char* name, Function& function) const {
    function = reinterpret_cast<Function>(symbol(name));
    return function != nullptr;
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;

  void* handle_;
};

// The table of `Table`'s functions in the library `fileName`, opened and
// filled by `resolveAll` the first time it is asked for (later calls return
// that table whatever they pass); nullptr when the library cannot be opened
// or `resolveAll` finds a function missing. Thread-safe.
template <class Table>
const Table* openedOnce(const char* fileName, bool (*resolveAll)(const DynamicLibrary&, Table&)) {
  static const std::optional<Table> table = [&]() -> std::optional<Table> {
    std::string failure;
    const auto library = DynamicLibrary::open(fileName, failure);
    Table resolved;
    if (!library || !resolveAll(*library, resolved)) return std::nullopt;
    return resolved;
  }();
  return table ? &*table : nullptr;
}

}  // namespace tessaran
