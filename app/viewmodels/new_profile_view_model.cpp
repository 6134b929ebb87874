#include "new_profile_view_model.h"

#include "app_services.h"
#include "main_view_model.h"
#include "quorvel/core/services/name_generator.h"
#include "quorvel/core/storage/profile.h"
#include "sound_effects.h"

namespace quorvel::app {
namespace {

QString GeneratedName() { return QString::fromStdString(core::NameGenerator::Generate()); }

// Passes the item at `index` to `set`. An index outside the list, such as the -1 a view reports
// for no selection, is ignored and the earlier choice stays.
template <typename Setter>
void SetByIndex(const OptionList& list, int index, Setter set) {
  if (index >= 0 && static_cast<std::size_t>(index) < list.size()) set(list[static_cast<std::size_t>(index)]);
}

}  // namespace

NewProfileViewModel::NewProfileViewModel(AppServices& services, MainViewModel& main, QObject* parent)
    : QObject(parent),
      services_(services),
      main_(main),
      name_(GeneratedName()),
      optionA_(OptionCatalog::FindOption(OptionCatalog::OptionAChoices(), 1)),
      optionB_(OptionCatalog::FindOption(OptionCatalog::OptionBChoices(), 0)),
      optionC_(OptionCatalog::FindOption(OptionCatalog::OptionCChoices(), 0)) {
  randomize_ = new Command(this, [this](const QVariant&) { setName(GeneratedName()); });
  // A name of only spaces would be saved as an empty name, so it counts as empty.
  create_ = new Command(
      this, [this](const QVariant&) { Create(); }, [this] { return !name_.trimmed().isEmpty(); });
}

void NewProfileViewModel::setName(const QString& value) {
  if (name_ == value) return;
  name_ = value;
  Q_EMIT nameChanged();
  // Whether the create command may run depends on the name alone, so this is the one setter that
  // has to announce it.
  create_->RaiseCanExecuteChanged();
}

// The item and its index share one signal, so both properties refresh together. An item that is
// not in the catalog list would make the index read -1.
void NewProfileViewModel::setOptionA(const OptionItem& value) {
  if (optionA_ == value) return;
  optionA_ = value;
  Q_EMIT optionAChanged();
}
void NewProfileViewModel::setOptionB(const OptionItem& value) {
  if (optionB_ == value) return;
  optionB_ = value;
  Q_EMIT optionBChanged();
}
void NewProfileViewModel::setOptionC(const OptionItem& value) {
  if (optionC_ == value) return;
  optionC_ = value;
  Q_EMIT optionCChanged();
}
void NewProfileViewModel::setOptionAIndex(int index) {
  SetByIndex(OptionCatalog::OptionAChoices(), index, [this](const OptionItem& item) { setOptionA(item); });
}
void NewProfileViewModel::setOptionBIndex(int index) {
  SetByIndex(OptionCatalog::OptionBChoices(), index, [this](const OptionItem& item) { setOptionB(item); });
}
void NewProfileViewModel::setOptionCIndex(int index) {
  SetByIndex(OptionCatalog::OptionCChoices(), index, [this](const OptionItem& item) { setOptionC(item); });
}

void NewProfileViewModel::setExtraArgument(const QString& value) {
  if (extraArgument_ == value) return;
  extraArgument_ = value;
  Q_EMIT extraArgumentChanged();
}

QString NewProfileViewModel::SavedName(const QString& typed) {
  QString name = typed.trimmed();
  if (name.size() > kMaxNameLength) {
    qsizetype cut = kMaxNameLength;
    // If a surrogate pair sits at positions 26 and 27, a cut at 27 would keep only its first half;
    // the cut moves to 26 and the whole pair is dropped.
    if (name[cut - 1].isHighSurrogate()) --cut;
    name.truncate(cut);
  }
  return name;
}

// Does not test the name itself: the condition on the create command is what keeps blank names
// out, so direct callers must check first.
void NewProfileViewModel::Create() {
  core::Profile profile = core::Profile::New();
  profile.name = SavedName(name_).toStdString();
  // The casts reverse the ones made when the catalog was built from the same enumerations.
  profile.optionA = static_cast<core::ProfileOptionA>(optionA_.value);
  profile.optionB = static_cast<core::ProfileOptionB>(optionB_.value);
  profile.optionC = static_cast<core::ProfileOptionC>(optionC_.value);
  profile.extraArgument = extraArgument_.trimmed().toStdString();
  services_.profileStore().Add(profile);
  SoundEffects::Play(SoundEffect::Create);
  main_.tryGoBack();
}

}  // namespace quorvel::app
