/*
 * Brings the application up on the host's platform services and builds its root views. A host
 * registers a factory, prepares a QML engine, then runs the start-up sequence, which throws when
 * the factory is unset or returns null. DesktopApp goes through that order in its constructor and
 * holds one main window, while CreateMainView builds a new view per call. Either way the QML root
 * becomes the parent of the view model given to it, so deleting the root ends both.
 */
#include "app.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QClipboard>
#include <QCoreApplication>
#include <QFuture>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include "app_services.h"
#include "desktop_lifetime.h"
#include "main_view_model.h"
#include "quorvel/core/errors.h"
#include "quorvel/core/services/file_log.h"
#include "sound_effects.h"
#include "theme.h"

Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

namespace quorvel::app {
namespace {

App::ServicesFactory& Factory() {
  static App::ServicesFactory factory;
  return factory;
}

// What a component could not be built for, in the log and in the error.
[[noreturn]] void ComponentFailed(const QQmlComponent& component) {
  const std::string errors = component.errorString().toStdString();
  core::FileLog::Write("The user interface could not be loaded: " + errors);
  throw std::runtime_error("the user interface could not be loaded: " + errors);
}

}  // namespace

void App::SetServicesFactory(ServicesFactory factory) { Factory() = std::move(factory); }

void App::Initialize(QQmlEngine& engine) {
  // Qt Quick Controls takes its style when its QML is first loaded, so this has to come before a
  // view is created.
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  engine.addImportPath(QStringLiteral("qrc:/"));
}

AppServices& App::OnFrameworkInitialized() {
  PlatformServices* platform = Factory() ? Factory()() : nullptr;
  if (platform == nullptr) throw core::InvalidOperationError(kNoPlatformMessage);
  AppServices& services = AppServices::Initialize(*platform);
  ApplyTheme(static_cast<int>(services.settingsService().Current().theme));
  SoundEffects::InstallSoundHandlers();
  return services;
}

void App::InstallClipboard(MainViewModel& shell) {
  shell.SetCopyToClipboard([](const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    return QtFuture::makeReadyFuture();
  });
}

QQuickItem* App::CreateMainView(QQmlEngine& engine, AppServices& services) {
  auto* shell = new MainViewModel(services);
  InstallClipboard(*shell);
  QQmlComponent component(&engine, QUrl(QString::fromLatin1(kMainViewUrl)));
  QObject* created = component.createWithInitialProperties({{QStringLiteral("shell"), QVariant::fromValue(shell)}});
  auto* view = qobject_cast<QQuickItem*>(created);
  // Null means that loading failed or that the root is no QQuickItem. The shell has no parent yet
  // and ComponentFailed throws, so both objects are freed by hand first.
  if (view == nullptr) {
    delete created;
    delete shell;
    ComponentFailed(component);
  }
  shell->setParent(view);
  return view;
}

DesktopApp::DesktopApp(PlatformServices& platform) : engine_(std::make_unique<QQmlEngine>()) {
  App::SetServicesFactory([&platform] { return &platform; });
  App::Initialize(*engine_);
  AppServices& services = App::OnFrameworkInitialized();
  shell_ = new MainViewModel(services);
  App::InstallClipboard(*shell_);
  lifetime_ = new DesktopLifetime(SessionControl::Of(services));

  QQmlComponent component(engine_.get(), QUrl(QString::fromLatin1(App::kMainWindowUrl)));
  QObject* created =
      component.createWithInitialProperties({{QStringLiteral("shell"), QVariant::fromValue(shell_)},
                                             {QStringLiteral("lifetime"), QVariant::fromValue(lifetime_)}});
  window_ = qobject_cast<QQuickWindow*>(created);
  // A constructor that throws gets no destructor call, so the raw pointers are released here;
  // engine_ frees itself.
  if (window_ == nullptr) {
    delete created;
    delete shell_;
    delete lifetime_;
    ComponentFailed(component);
  }
  shell_->setParent(window_);
  lifetime_->setParent(window_);
}

// Runs before engine_ is destroyed, so the window and its children go while their engine still
// exists.
DesktopApp::~DesktopApp() { delete window_; }

QQmlEngine& DesktopApp::Engine() const { return *engine_; }

void DesktopApp::RequestClose() {
  if (window_ != nullptr) window_->close();
}

}  // namespace quorvel::app
