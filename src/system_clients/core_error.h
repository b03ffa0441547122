// core_error.h: the error of a client record's placeholder live value, one
// that this build does not provide (an application that needs it installs
// its own value). what() is the name of the missing operation,
// "PinnedSimulatorClient.pin" for instance.
//
//   throw CoreError::unimplemented("PinnedSimulatorClient.pin");
#pragma once

#include <string>

#include "base/typed_error.h"

namespace tessaran {

enum class CoreErrorCase { unimplemented = 1 };

class CoreError : public TypedError<CoreErrorCase> {
 public:
  static CoreError unimplemented(std::string operation) { return CoreError(Case::unimplemented, std::move(operation)); }

  // The operation's name.
  const std::string& name() const noexcept { return userMessage(); }

  bool operator==(const CoreError& other) const noexcept {
    return errorCase() == other.errorCase() && name() == other.name();
  }

 private:
  CoreError(Case errorCase, std::string operation) : TypedError(errorCase, std::move(operation)) {}
};

}  // namespace tessaran
