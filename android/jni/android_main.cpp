// The main function of the Android package's main library, which Qt's loader runs inside MainActivity once the
// application object has set up the native host (HostApplication::OnCreate). It shows the main view full-window.
// Built only by the Android build (package.cmake).
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

#include "app.h"
#include "app_services.h"

int main(int argc, char** argv) {
  QGuiApplication application(argc, argv);
  QQmlEngine engine;
  quorvel::app::App::Initialize(engine);
  quorvel::app::AppServices& services = quorvel::app::App::OnFrameworkInitialized();
  QQuickWindow window;
  std::unique_ptr<QQuickItem> view(quorvel::app::App::CreateMainView(engine, services));
  view->setParentItem(window.contentItem());
  const auto fit = [&window, &view] { view->setSize(window.size()); };
  QObject::connect(&window, &QQuickWindow::widthChanged, fit);
  QObject::connect(&window, &QQuickWindow::heightChanged, fit);
  window.show();
  fit();
  return QGuiApplication::exec();
}
