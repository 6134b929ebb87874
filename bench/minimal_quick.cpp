// startup_bench_minimal: the least a Qt Quick program does before its first frame, started the way quorvel
// starts: a QGuiApplication, a QQmlEngine and a QQmlComponent that makes a window of quorvel's size, here with
// one Rectangle in it. It prints "first frame" when the window's first frame is out and then ends, as quorvel
// does under QUORVEL_EXIT_AFTER_FIRST_FRAME=1.
//
// With --animate (for idle_cpu_bench) the Rectangle turns for ever under one NumberAnimation, and the program
// runs until it is told to end (SIGTERM, SIGINT or the window closed).
#include <signal.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QUrl>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char* kStillScene = R"(
import QtQuick
Window {
    width: 1120
    height: 700
    visible: true
    color: "#1d2127"
    Rectangle { anchors.centerIn: parent; width: 320; height: 200; radius: 4; color: "#3a7bd5" }
}
)";

constexpr const char* kAnimatedScene = R"(
import QtQuick
Window {
    width: 1120
    height: 700
    visible: true
    color: "#1d2127"
    Rectangle {
        anchors.centerIn: parent; width: 320; height: 200; radius: 4; color: "#3a7bd5"
        NumberAnimation on rotation { from: 0; to: 360; duration: 4000; loops: Animation.Infinite }
    }
}
)";

int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop normally, so that the program stops like a closed window.
void QuitOnStopSignals(QCoreApplication& application) {
  if (::pipe(signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [] { QCoreApplication::exit(0); });
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool animate = argc > 1 && std::strcmp(argv[1], "--animate") == 0;
  QGuiApplication application(argc, argv);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(animate ? kAnimatedScene : kStillScene, QUrl(QStringLiteral("qrc:/startup_bench_minimal.qml")));
  std::unique_ptr<QObject> created(component.create());
  auto* window = qobject_cast<QQuickWindow*>(created.get());
  if (window == nullptr) {
    std::fprintf(stderr, "startup_bench_minimal: %s\n", component.errorString().toLocal8Bit().constData());
    return 1;
  }
  if (animate) QuitOnStopSignals(application);
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &application,
      [animate] {
        std::fputs("first frame\n", stdout);
        std::fflush(stdout);
        if (!animate) QCoreApplication::exit(0);
      },
      Qt::SingleShotConnection);
  return QGuiApplication::exec();
}
