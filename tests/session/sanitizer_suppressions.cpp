// GLib, GIO and libsecret come uninstrumented from the distribution, so ThreadSanitizer
// cannot see their own locks and atomics: GDBus hands every message between the calling
// thread and its private "gdbus" thread, and each hand-over shows up as a race between an
// allocation and a free it cannot order. Reports whose stacks pass through those libraries
// are dropped for this test binary only; races between frames of our own code still fail.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libsecret-1.so\n";
}
#endif
