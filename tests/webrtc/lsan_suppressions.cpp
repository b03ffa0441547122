// Libraries that keep allocations for the life of the process (GLib's type
// system and GStreamer's registry and plugins) or past closing an encoder
// (libx265 3.5 keeps parameter copies and filter buffers after
// x265_encoder_close): theirs, not ours, so the leak checker passes over them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstbase-1.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libnice.so\n";
}
