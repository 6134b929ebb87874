#pragma once
// The settings screen: every edit is saved at once as a change of one field of the settings record.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>

#include "command.h"
#include "option_catalog.h"
#include "quorvel/core/storage/app_settings.h"

namespace quorvel::app {

class MainViewModel;

class SettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the shell")
  Q_PROPERTY(int capacity READ capacity WRITE setCapacity NOTIFY capacityChanged)
  Q_PROPERTY(QString serverText READ serverText WRITE setServerText NOTIFY serverTextChanged)
  Q_PROPERTY(bool keepAwake READ keepAwake WRITE setKeepAwake NOTIFY keepAwakeChanged)
  Q_PROPERTY(bool autoRestart READ autoRestart WRITE setAutoRestart NOTIFY autoRestartChanged)
  Q_PROPERTY(bool resumeOnStartup READ resumeOnStartup WRITE setResumeOnStartup NOTIFY resumeOnStartupChanged)
  Q_PROPERTY(quorvel::app::OptionItem theme READ theme WRITE setTheme NOTIFY themeChanged)
  Q_PROPERTY(int themeIndex READ themeIndex WRITE setThemeIndex NOTIFY themeChanged)
  Q_PROPERTY(bool soundEffects READ soundEffects WRITE setSoundEffects NOTIFY soundEffectsChanged)
  Q_PROPERTY(QString relay READ relay WRITE setRelay NOTIFY relayChanged)
  Q_PROPERTY(QString relayError READ relayError NOTIFY relayErrorChanged)
  Q_PROPERTY(bool isCheckingUpdate READ isCheckingUpdate NOTIFY isCheckingUpdateChanged)
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates CONSTANT)
  Q_PROPERTY(QVariantList themeChoices READ themeChoices CONSTANT)
  Q_PROPERTY(QString appVersionText READ appVersionText CONSTANT)
  Q_PROPERTY(bool platformFlag READ platformFlag CONSTANT)
  Q_PROPERTY(int minCapacity READ minCapacity CONSTANT)
  Q_PROPERTY(int maxCapacity READ maxCapacity CONSTANT)
  Q_PROPERTY(quorvel::app::Command* increaseCommand READ increaseCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* decreaseCommand READ decreaseCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* checkUpdateCommand READ checkUpdateCommand CONSTANT)

 public:
  static constexpr int kMinCapacity = core::AppSettings::kMinCapacity;
  static constexpr int kMaxCapacity = core::AppSettings::kMaxCapacity;

  explicit SettingsViewModel(MainViewModel& main, QObject* parent = nullptr);

  int capacity() const { return values_.capacity; }
  // A value outside kMinCapacity..kMaxCapacity is taken as the nearer bound.
  void setCapacity(int value);
  QString serverText() const { return QString::fromStdString(values_.serverText); }
  void setServerText(const QString& value);
  bool keepAwake() const { return values_.keepAwake; }
  void setKeepAwake(bool value);
  bool autoRestart() const { return values_.autoRestart; }
  void setAutoRestart(bool value);
  bool resumeOnStartup() const { return values_.resumeOnStartup; }
  void setResumeOnStartup(bool value);
  OptionItem theme() const { return theme_; }
  void setTheme(const OptionItem& value);
  int themeIndex() const { return OptionCatalog::IndexOf(OptionCatalog::ThemeChoices(), theme_); }
  void setThemeIndex(int index);
  bool soundEffects() const { return values_.soundEffects; }
  void setSoundEffects(bool value);
  QString relay() const { return QString::fromStdString(values_.relay); }
  // Saves a host:port#pin, or several separated by commas (surrounding spaces dropped), or an empty text (the
  // built-in relay); anything else is not saved and shows in relayError instead.
  void setRelay(const QString& value);
  // Why the relay last given was not saved, or why the saved one cannot be used; empty when all is well.
  QString relayError() const { return relayError_; }
  bool isCheckingUpdate() const { return isCheckingUpdate_; }
  // False when neither the build nor the platform gives an update address: the screen says updates are not set
  // up, and the check command cannot run.
  bool canCheckForUpdates() const;
  QVariantList themeChoices() const { return OptionCatalog::ToVariantList(OptionCatalog::ThemeChoices()); }
  QString appVersionText() const;
  bool platformFlag() const;
  int minCapacity() const { return kMinCapacity; }
  int maxCapacity() const { return kMaxCapacity; }

  Command* increaseCommand() const { return increase_; }
  Command* decreaseCommand() const { return decrease_; }
  Command* checkUpdateCommand() const { return checkUpdate_; }

 Q_SIGNALS:
  void capacityChanged();
  void serverTextChanged();
  void keepAwakeChanged();
  void autoRestartChanged();
  void resumeOnStartupChanged();
  void themeChanged();
  void soundEffectsChanged();
  void relayChanged();
  void relayErrorChanged();
  void isCheckingUpdateChanged();

 private:
  // Stores `value` in the shown record and saves that one field into the settings file's current record.
  template <typename Value>
  void Save(Value core::AppSettings::*field, Value value, void (SettingsViewModel::*changed)());
  void SetIsCheckingUpdate(bool value);
  void SetRelayError(const QString& value);

  MainViewModel& main_;
  core::AppSettings values_;  // what the screen shows
  OptionItem theme_;
  bool isCheckingUpdate_ = false;
  QString relayError_;
  Command* increase_;
  Command* decrease_;
  Command* checkUpdate_;
};

}  // namespace quorvel::app
