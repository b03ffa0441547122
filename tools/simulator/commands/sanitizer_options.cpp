// The stand-in tools run as short-lived children hundreds of times per test
// run; the leak check at every exit would cost more than the work itself.
// Sanitizer builds still catch every memory error in them, and report an
// undefined-behaviour trap with its stack.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:handle_sigill=1"; }
