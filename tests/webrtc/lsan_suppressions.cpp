// libx265 3.5 keeps a few allocations of every opened encoder (parameter
// copies and filter buffers) after x265_encoder_close; they are the library's,
// not ours, so the leak checker is told to pass over them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
