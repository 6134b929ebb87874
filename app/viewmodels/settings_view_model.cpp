#include "settings_view_model.h"
#include "continuation.h"

#include <algorithm>
#include <stdexcept>

#include "app_services.h"
#include "main_view_model.h"
#include "quorvel/core/tunnel/relay_endpoint.h"
#include "texts.h"
#include "theme.h"

namespace quorvel::app {
namespace {

// Why `relay` cannot be used as the relay setting, in the words the start would use; empty when it can.
QString RelayProblem(const std::string& relay) {
  // The parser is run only for its exception; the parsed list is dropped, and the exception's
  // message becomes the argument of the text.
  try {
    core::RelayEndpoint::ParseList(relay);
    return {};
  } catch (const std::invalid_argument& e) {
    return Texts::Format("relay_invalid", {QString::fromStdString(e.what())});
  }
}

}  // namespace

SettingsViewModel::SettingsViewModel(MainViewModel& main, QObject* parent)
    : QObject(parent), main_(main), values_(main.services().settingsService().Current()) {
  theme_ = OptionCatalog::FindOption(OptionCatalog::ThemeChoices(), static_cast<int>(values_.theme));
  // A relay put into the file by hand that a start would refuse shows as such at once.
  if (!values_.relay.empty()) SetRelayError(RelayProblem(values_.relay));
  increase_ = new Command(this, [this](const QVariant&) { setCapacity(std::min(capacity() + 1, kMaxCapacity)); });
  decrease_ = new Command(this, [this](const QVariant&) { setCapacity(std::max(capacity() - 1, kMinCapacity)); });
  checkUpdate_ = Command::Async(
      this,
      [this](const QVariant&) {
        SetIsCheckingUpdate(true);
        return Then(this, main_.CheckForUpdateAsync(), [this](QFuture<bool> found) {
          SetIsCheckingUpdate(false);
          if (!found.result()) main_.ShowToast(Texts::Tr("up_to_date"));  // a failure passes on from result()
        });
      },
      [this] { return canCheckForUpdates(); });
}

// Value is deduced from both the field and the argument, so the two types must match exactly; text
// is therefore converted to std::string before the call.
template <typename Value>
void SettingsViewModel::Save(Value core::AppSettings::*field, Value value, void (SettingsViewModel::*changed)()) {
  if (values_.*field == value) return;
  values_.*field = value;
  // The change is made to the record the service passes in, not to values_, so other fields keep
  // what the service holds even where this copy is older.
  main_.services().settingsService().Update([field, value](const core::AppSettings& current) {
    core::AppSettings next = current;
    next.*field = value;
    return next;
  });
  // Emitted last, so that a handler reading the property back gets the new value.
  Q_EMIT(this->*changed)();
}

void SettingsViewModel::setCapacity(int value) {
  Save(&core::AppSettings::capacity, std::clamp(value, kMinCapacity, kMaxCapacity),
       &SettingsViewModel::capacityChanged);
}
void SettingsViewModel::setServerText(const QString& value) {
  Save(&core::AppSettings::serverText, value.toStdString(), &SettingsViewModel::serverTextChanged);
}
void SettingsViewModel::setKeepAwake(bool value) {
  Save(&core::AppSettings::keepAwake, value, &SettingsViewModel::keepAwakeChanged);
}
void SettingsViewModel::setAutoRestart(bool value) {
  Save(&core::AppSettings::autoRestart, value, &SettingsViewModel::autoRestartChanged);
}
void SettingsViewModel::setResumeOnStartup(bool value) {
  Save(&core::AppSettings::resumeOnStartup, value, &SettingsViewModel::resumeOnStartupChanged);
}
void SettingsViewModel::setSoundEffects(bool value) {
  Save(&core::AppSettings::soundEffects, value, &SettingsViewModel::soundEffectsChanged);
}

void SettingsViewModel::setRelay(const QString& value) {
  const std::string relay = value.trimmed().toStdString();
  // Blank input trims to an empty text, which skips the parser, clears the error and is saved.
  // With a problem, values_ keeps the earlier relay and only relayError changes.
  const QString problem = relay.empty() ? QString() : RelayProblem(relay);
  SetRelayError(problem);
  if (problem.isEmpty()) Save(&core::AppSettings::relay, relay, &SettingsViewModel::relayChanged);
}

void SettingsViewModel::setTheme(const OptionItem& value) {
  // An item that is not one of the choices (no selection) neither saves nor applies anything.
  if (OptionCatalog::IndexOf(OptionCatalog::ThemeChoices(), value) < 0 || value == theme_) return;
  // Set before Save, whose themeChanged makes bindings read theme() and themeIndex(), both of
  // which come from theme_.
  theme_ = value;
  Save(&core::AppSettings::theme, static_cast<core::ThemeChoice>(value.value), &SettingsViewModel::themeChanged);
  ApplyTheme(value.value);
}

void SettingsViewModel::setThemeIndex(int index) {
  const auto& choices = OptionCatalog::ThemeChoices();
  if (index >= 0 && static_cast<std::size_t>(index) < choices.size())
    setTheme(choices[static_cast<std::size_t>(index)]);
}

QString SettingsViewModel::appVersionText() const {
  const core::Version version = main_.services().platform().AppVersion();
  return QStringLiteral("%1.%2.%3").arg(version.Major()).arg(version.Minor()).arg(version.Build());
}

bool SettingsViewModel::canCheckForUpdates() const { return main_.CanCheckForUpdates(); }

bool SettingsViewModel::platformFlag() const { return main_.services().platform().PlatformFlag(); }

void SettingsViewModel::SetRelayError(const QString& value) {
  if (relayError_ == value) return;
  relayError_ = value;
  Q_EMIT relayErrorChanged();
}

void SettingsViewModel::SetIsCheckingUpdate(bool value) {
  if (isCheckingUpdate_ == value) return;
  isCheckingUpdate_ = value;
  Q_EMIT isCheckingUpdateChanged();
}

}  // namespace quorvel::app
