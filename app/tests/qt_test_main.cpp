// The main of the user-interface tests: one QGuiApplication on Qt's offscreen platform (no display needed),
// with the software renderer, so that windows render the same on every machine.
#include <gtest/gtest.h>

#include <QGuiApplication>

#if defined(__SANITIZE_THREAD__)
// Debian's Qt is not built with ThreadSanitizer, and its mutexes, thread pool, futures and event queue synchronise
// through futexes that ThreadSanitizer cannot see: every hand-over through Qt looks like a race. Reports with a
// Qt (or GLib, which runs Qt's event loop) frame on either side are suppressed; the core's own threads (tunnel,
// process readers, session loop) start outside Qt and stay fully checked.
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
         "called_from_lib:libQt6Core.so\n"
         "deadlock:libQt6Core.so\n";
}
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
