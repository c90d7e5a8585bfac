// Linked into the test programs that call the bus through GDBus. GLib and GIO are not built
// with the thread sanitizer, so it cannot see their own locking and reports every object they
// hand between GDBus's worker thread and the test's threads.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n";
}
#endif
