// scoped_environment.h: sets one environment variable for a scope and puts
// back what it was (its value, or its absence) when the scope ends. The tests
// of a suite share a process, so a test that changes the environment must
// leave it as it found it for the tests after it.
//
//   ScopedEnvironment cache("XDG_CACHE_HOME", folder.path().string());
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace tessaran::testing {

class ScopedEnvironment {
 public:
  // `value` empty (std::nullopt) removes the variable for the scope.
  ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* previous = ::getenv(name_.c_str())) previous_ = previous;
    set(value);
  }
  ~ScopedEnvironment() { set(previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tessaran::testing
