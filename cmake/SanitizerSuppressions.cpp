// Reports the sanitizers leave out, for every program of the project that runs under one
// (test programs always; the console and the test helpers in sanitizer builds). The program
// keeps the same Qt objects to its exit as the test programs do and uses the same
// uninstrumented libraries, so one list serves both.

// Leak reports of third-party libraries that keep objects until process exit; read by
// LeakSanitizer in address-sanitizer builds, unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n"   // Qt's offscreen platform never deletes its screen
           "leak:libfontconfig.so\n";  // caches loaded by Qt's font database
}

// Reports of ThreadSanitizer about libraries that are not instrumented: their own locking
// (futexes and atomics) is invisible to it, so what they do inside themselves, and what one
// thread writes before a hand-over through them (Qt's mutexes, semaphores, posted events and
// blocking queued calls; GLib's main loop; libdbus) and another reads after it, looks unordered. Read
// by ThreadSanitizer in thread-sanitizer builds, unused otherwise.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "race:libQt5Core.so.5\n"
           "race:libQt5Gui.so.5\n"
           "race:libQt5Widgets.so.5\n"
           "race:libQt5XcbQpa.so.5\n"
           "race:libQt5DBus.so.5\n"
           "race:libdbus-1.so.3\n"
           "deadlock:libdbus-1.so.3\n"
           // Mesa's software renderer (llvmpipe), behind Qt's GL widgets on a display without a
           // GPU: its rasteriser threads and the locks it destroys with a context are its own.
           "race:swrast_dri.so\n";
}
