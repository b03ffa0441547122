// Arbitrary bytes as an XML property list (an application bundle's
// Info.plist). The reader reports every failure as nothing, so any exception
// ends the run as a crash; a value it accepts sits no deeper than its limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/property_list/property_list.h"

namespace {

using namespace tessaran;

std::size_t depthOf(const PropertyListValue& value) {
  std::size_t deepest = 0;
  if (const auto* array = value.as<PropertyListArray>()) {
    for (const auto& element : *array) deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
  }
  if (const auto* dictionary = value.as<PropertyListDictionary>()) {
    for (const auto& [key, element] : *dictionary) deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value && depthOf(*value) > PropertyList::kMaximumDepth) __builtin_trap();
  return 0;
}
