#pragma once
// The application object: builds the service container on the platform the host supplies, applies the saved
// theme, turns on the sound feedback, and makes the root view for the host's kind of window: the desktop's main
// window, or a main view for a host that asks for one each time (the Android activity).
#include <QObject>
#include <functional>
#include <memory>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace quorvel::app {

class AppServices;
class DesktopLifetime;
class MainViewModel;
class PlatformServices;

class App {
 public:
  using ServicesFactory = std::function<PlatformServices*()>;
  static constexpr const char* kNoPlatformMessage = "No platform services: the host must set App::SetServicesFactory";
  static constexpr const char* kMainWindowUrl = "qrc:/Quorvel/App/views/MainWindow.qml";
  static constexpr const char* kMainViewUrl = "qrc:/Quorvel/App/views/MainView.qml";

  static void SetServicesFactory(ServicesFactory factory);
  // Prepares `engine` for the application's views: their style and where their module lies.
  static void Initialize(QQmlEngine& engine);
  // The start-up sequence up to the root view; raises InvalidOperationError without platform services.
  static AppServices& OnFrameworkInitialized();
  // A new root view with a new MainViewModel on the same services, each time the host asks.
  static QQuickItem* CreateMainView(QQmlEngine& engine, AppServices& services);
  // The clipboard function of the root view.
  static void InstallClipboard(MainViewModel& shell);
};

// The desktop lifetime: one main window, closed through a graceful stop of a running server. The program ends its
// event loop when Lifetime() asks for an exit.
class DesktopApp {
 public:
  // Starts the application on `platform`, which must outlive it, and shows the main window.
  explicit DesktopApp(PlatformServices& platform);
  ~DesktopApp();

  QQmlEngine& Engine() const;
  QQuickWindow* Window() const { return window_; }
  MainViewModel& Shell() const { return *shell_; }
  DesktopLifetime& Lifetime() const { return *lifetime_; }
  // Asks the window to close, as the window manager would (SIGINT and SIGTERM do this).
  void RequestClose();

 private:
  std::unique_ptr<QQmlEngine> engine_;
  MainViewModel* shell_ = nullptr;
  DesktopLifetime* lifetime_ = nullptr;
  QQuickWindow* window_ = nullptr;
};

}  // namespace quorvel::app
