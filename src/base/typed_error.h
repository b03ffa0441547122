// typed_error.h: the base of the system's typed errors.
//
// One rule for all of them: what() is the user-facing message, fixed when the
// error is made, exactly as a client, the owner or a log sees it. An error
// whose cases carry no message text of their own answers with the case's name.
// Callers that branch on what happened read errorCase(), never the text.
//
// A typed error declares its cases as an enumeration next to it and derives
// from TypedError, which gives it `Case` and errorCase():
//
//   enum class WidgetErrorCase { jammed = 1 };
//   class WidgetError : public TypedError<WidgetErrorCase> {
//    public:
//     explicit WidgetError(Case errorCase) : TypedError(errorCase, "The widget is jammed.") {}
//   };
//   throw WidgetError(WidgetError::Case::jammed);
//
// An error without cases (a message and its own details) derives from
// UserFacingError alone. Values; copy them freely.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tessaran {

class UserFacingError : public std::exception {
 public:
  const char* what() const noexcept final { return message_.c_str(); }

 protected:
  explicit UserFacingError(std::string message) : message_(std::move(message)) {}
  const std::string& userMessage() const noexcept { return message_; }

 private:
  std::string message_;
};

template <class CaseType>
class TypedError : public UserFacingError {
 public:
  using Case = CaseType;

  Case errorCase() const noexcept { return case_; }

 protected:
  TypedError(Case errorCase, std::string message) : UserFacingError(std::move(message)), case_(errorCase) {}

 private:
  Case case_;
};

}  // namespace tessaran
