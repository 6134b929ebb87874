#pragma once
// The screen that creates a profile: a proposed name that can be re-rolled, one choice per option, and an
// optional extra argument for the server. Nothing is saved until Create.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "command.h"
#include "option_catalog.h"

namespace quorvel::app {

class AppServices;
class MainViewModel;

class NewProfileViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the home screen")
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(quorvel::app::OptionItem optionA READ optionA WRITE setOptionA NOTIFY optionAChanged)
  Q_PROPERTY(quorvel::app::OptionItem optionB READ optionB WRITE setOptionB NOTIFY optionBChanged)
  Q_PROPERTY(quorvel::app::OptionItem optionC READ optionC WRITE setOptionC NOTIFY optionCChanged)
  Q_PROPERTY(int optionAIndex READ optionAIndex WRITE setOptionAIndex NOTIFY optionAChanged)
  Q_PROPERTY(int optionBIndex READ optionBIndex WRITE setOptionBIndex NOTIFY optionBChanged)
  Q_PROPERTY(int optionCIndex READ optionCIndex WRITE setOptionCIndex NOTIFY optionCChanged)
  Q_PROPERTY(QString extraArgument READ extraArgument WRITE setExtraArgument NOTIFY extraArgumentChanged)
  Q_PROPERTY(QVariantList optionAChoices READ optionAChoices CONSTANT)
  Q_PROPERTY(QVariantList optionBChoices READ optionBChoices CONSTANT)
  Q_PROPERTY(QVariantList optionCChoices READ optionCChoices CONSTANT)
  Q_PROPERTY(int maxNameLength READ maxNameLength CONSTANT)
  Q_PROPERTY(quorvel::app::Command* randomizeNameCommand READ randomizeNameCommand CONSTANT)
  Q_PROPERTY(quorvel::app::Command* createCommand READ createCommand CONSTANT)

 public:
  // A longer name is cut to this many characters when the profile is created.
  static constexpr int kMaxNameLength = 27;

  NewProfileViewModel(AppServices& services, MainViewModel& main, QObject* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& value);
  OptionItem optionA() const { return optionA_; }
  OptionItem optionB() const { return optionB_; }
  OptionItem optionC() const { return optionC_; }
  void setOptionA(const OptionItem& value);
  void setOptionB(const OptionItem& value);
  void setOptionC(const OptionItem& value);
  // The selected item's position in its list, for the views' choice lists.
  int optionAIndex() const { return OptionCatalog::IndexOf(OptionCatalog::OptionAChoices(), optionA_); }
  int optionBIndex() const { return OptionCatalog::IndexOf(OptionCatalog::OptionBChoices(), optionB_); }
  int optionCIndex() const { return OptionCatalog::IndexOf(OptionCatalog::OptionCChoices(), optionC_); }
  void setOptionAIndex(int index);
  void setOptionBIndex(int index);
  void setOptionCIndex(int index);
  QString extraArgument() const { return extraArgument_; }
  void setExtraArgument(const QString& value);
  QVariantList optionAChoices() const { return OptionCatalog::ToVariantList(OptionCatalog::OptionAChoices()); }
  QVariantList optionBChoices() const { return OptionCatalog::ToVariantList(OptionCatalog::OptionBChoices()); }
  QVariantList optionCChoices() const { return OptionCatalog::ToVariantList(OptionCatalog::OptionCChoices()); }
  int maxNameLength() const { return kMaxNameLength; }

  Command* randomizeNameCommand() const { return randomize_; }
  Command* createCommand() const { return create_; }

  // Saves the profile, plays the create sound and returns to the previous page.
  void Create();
  // The name as it would be saved: trimmed, then cut to kMaxNameLength characters (not cutting a character
  // that needs two UTF-16 units in half).
  static QString SavedName(const QString& typed);

 Q_SIGNALS:
  void nameChanged();
  void optionAChanged();
  void optionBChanged();
  void optionCChanged();
  void extraArgumentChanged();

 private:
  AppServices& services_;
  MainViewModel& main_;
  QString name_;
  OptionItem optionA_;
  OptionItem optionB_;
  OptionItem optionC_;
  QString extraArgument_;
  Command* randomize_;
  Command* create_;
};

}  // namespace quorvel::app
