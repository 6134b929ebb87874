// What ThreadSanitizer leaves out in every program with a Qt interface (the window, the icon renderer, the user
// interface tests); linked into each of them, and empty unless the build is instrumented.
#if defined(__SANITIZE_THREAD__)
// Debian's Qt is not built with ThreadSanitizer, and its mutexes, thread pool, futures and event queue synchronise
// through futexes that ThreadSanitizer cannot see: every hand-over through Qt looks like a race. Reports with a
// Qt (or GLib, which runs Qt's event loop) frame on either side are suppressed, and so is the cache registry that
// Qt's qmlcachegen writes into the program, read by Qt's QML loader thread and freed at exit after Qt has joined
// that thread. The memory functions Qt Gui, Qml and Quick call (the memcpy of every image drawn, of every QML
// frame) are not checked at all: each of those calls would make a report that the lines above then drop, and
// building tens of thousands of them makes a window test take minutes instead of a second. Our own code stays
// checked where no Qt frame is on either side: the core's threads (tunnel, process readers, session loop) start
// outside Qt, and a race among them is reported; one whose other side runs under Qt's event loop or thread pool
// goes with Qt's.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Qml.so\n"
         "race:libQt6Quick.so\n"
         "race:libQt6QuickControls2.so\n"
         "race:libQt6Multimedia.so\n"
         "race:libglib-2.0.so\n"
         "race:QFutureInterface\n"
         "race:QPromise\n"
         "race:QtPrivate::Continuation\n"
         "race:QMetaObject::invokeMethod\n"
         "race:_qmlcache_loader.cpp\n"
         "called_from_lib:libQt6Core.so\n"
         "called_from_lib:libQt6Gui.so\n"
         "called_from_lib:libQt6Qml.so\n"
         "called_from_lib:libQt6Quick.so\n"
         "deadlock:libQt6Core.so\n";
}
#endif
