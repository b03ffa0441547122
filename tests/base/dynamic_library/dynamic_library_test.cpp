#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/dynamic_library/dynamic_library.h"

namespace tessaran {
namespace {

// What a feature sees when its library is not installed: nothing, and the
// loader's reason, which names the file.
TEST(DynamicLibrary, AMissingLibraryGivesNothingAndTheLoadersReason) {
  std::string failure;
  EXPECT_FALSE(DynamicLibrary::open("libtessaran-not-installed.so.0", failure));
  EXPECT_NE(failure.find("libtessaran-not-installed.so.0"), std::string::npos) << failure;
}

TEST(DynamicLibrary, ResolvesWhatTheLibraryOrItsDependenciesDefine) {
  std::string failure;
  // libz names libc: strlen is found through it, as libsecret's handle finds GIO's functions.
  const auto library = DynamicLibrary::open("libz.so.1", failure);
  ASSERT_TRUE(library) << failure;
  const char* (*version)() = nullptr;
  ASSERT_TRUE(library->resolve("zlibVersion", version));
  EXPECT_STRNE(version(), "");
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(library->resolve("strlen", length));
  EXPECT_EQ(length("four"), 4u);
}

TEST(DynamicLibrary, AFunctionTheLibraryLacksResolvesToNull) {
  std::string failure;
  const auto library = DynamicLibrary::open("libz.so.1", failure);
  ASSERT_TRUE(library) << failure;
  void (*missing)() = reinterpret_cast<void (*)()>(&std::strlen);
  EXPECT_FALSE(library->resolve("tessaran_no_such_function", missing));
  EXPECT_EQ(missing, nullptr);
}

}  // namespace
}  // namespace tessaran
