// startup_bench_minimal: the least a Qt Quick program does before its first frame, started the way quorvel
// starts: a QGuiApplication, a QQmlEngine and a QQmlComponent that makes a window of quorvel's size, here with
// one Rectangle in it. It prints "first frame" when the window's first frame is out and then ends, as quorvel
// does under QUORVEL_EXIT_AFTER_FIRST_FRAME=1.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QUrl>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
import QtQuick
Window {
    width: 1120
    height: 700
    visible: true
    color: "#1d2127"
    Rectangle { anchors.centerIn: parent; width: 320; height: 200; radius: 4; color: "#3a7bd5" }
}
)",
                    QUrl(QStringLiteral("qrc:/startup_bench_minimal.qml")));
  std::unique_ptr<QObject> created(component.create());
  auto* window = qobject_cast<QQuickWindow*>(created.get());
  if (window == nullptr) {
    std::fprintf(stderr, "startup_bench_minimal: %s\n", component.errorString().toLocal8Bit().constData());
    return 1;
  }
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &application,
      [] {
        std::fputs("first frame\n", stdout);
        std::fflush(stdout);
        QCoreApplication::exit(0);
      },
      Qt::SingleShotConnection);
  return QGuiApplication::exec();
}
