// log_value_encodable.h: any record of the shared JSON layer as a LogValue.
// Kept apart from log_value.h because it pulls in the JSON library.
//
//   metadata["payload"] = logValueFromEncodable(envelope);   // {"t":"tap", …} as an object value
#pragma once

#include <typeinfo>

#include "base/json/json_writer.h"
#include "logging/log_value.h"

namespace tessaran {

// The value's JSON structure; a value that cannot be encoded (a non-finite
// number, text that is not UTF-8) gives its type name as text instead.
template <class T>
LogValue logValueFromEncodable(const T& value) {
  try {
    return LogValue::fromJsonObject(json::encode(value));
  } catch (const std::exception&) {
    return LogValue(demangledTypeName(typeid(T)));
  }
}

}  // namespace tessaran
