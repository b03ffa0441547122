// Undefined behaviour traps (the build's UBSan checks compile to a trap
// instruction, not a call with a record per check site); AddressSanitizer
// then reports the trap as a deadly signal with the stack, so a failing test
// still says where. Weak, so a program with defaults of its own keeps them.
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "handle_sigill=1"; }
