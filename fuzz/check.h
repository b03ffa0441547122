// check.h: what a fuzz target asserts besides the sanitizers' own checks. A
// trap, not an exception or abort(), so libFuzzer keeps the input whatever
// the code under test catches.
#pragma once

namespace tessaran::fuzz {

inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace tessaran::fuzz
