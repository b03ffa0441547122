// Leak-checker suppressions linked into every sanitized program that streams.
// Libraries that keep allocations for the life of the process (GLib's type
// system, GStreamer's registry and plugins, the DTLS certificate webrtcbin
// makes once with OpenSSL, plugins the registry scan loads) or past closing an encoder
// (libx265 3.5 keeps parameter copies and filter buffers after
// x265_encoder_close): theirs, not ours, so the leak checker passes over them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstbase-1.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libnice.so\n"
         "leak:libcrypto.so\n"
         "leak:libgstdtls.so\n"
         "leak:libsrt-gnutls.so\n";
}
