// fontconfig keeps its configuration for the life of the process once Qt
// has asked it for a font: its allocation, not ours, so the leak checker
// passes over it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
