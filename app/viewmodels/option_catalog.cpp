#include "option_catalog.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "quorvel/core/storage/app_settings.h"
#include "quorvel/core/storage/profile.h"
#include "texts.h"

namespace quorvel::app {
namespace {

// One sprite serves all items of this option; they differ by the scale it is drawn at.
constexpr const char* kOptionASprite = "crate";
constexpr double kOptionScale = 3.0;

// Every named member of an enumeration, with its label key (the member's name in lower case).
template <typename Enum>
std::vector<std::pair<int, std::string>> Members() {
  std::vector<std::pair<int, std::string>> members;
  for (const auto& [value, name] : core::json::EnumNames<Enum>::kNames) {
    std::string key(name);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    members.emplace_back(static_cast<int>(value), key);
  }
  return members;
}

}  // namespace

const OptionList& OptionCatalog::OptionAChoices() {
  static const OptionList list = [] {
    OptionList items;
    // The scale follows the position, not the value: the first item gets 2.0, the second 3.0, the
    // third 4.0.
    double scale = 2.0;
    for (const auto& [value, key] : Members<core::ProfileOptionA>()) {
      items.push_back({value, Texts::Tr(key), kOptionASprite, scale});
      scale += 1.0;
    }
    return items;
  }();
  return list;
}

const OptionList& OptionCatalog::OptionBChoices() {
  static const OptionList list = [] {
    auto members = Members<core::ProfileOptionB>();
    // The creative choice leads; the others follow by value.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      auto rank = [](int value) { return value == 3 ? -1 : value; };
      return rank(a.first) < rank(b.first);
    });
    OptionList items;
    for (const auto& [value, key] : members)
      items.push_back({value, Texts::Tr(key), OptionBSprite(value), kOptionScale});
    return items;
  }();
  return list;
}

const OptionList& OptionCatalog::OptionCChoices() {
  static const OptionList list = [] {
    OptionList items;
    for (const auto& [value, key] : Members<core::ProfileOptionC>()) {
      items.push_back({value, Texts::Tr(key), OptionCSprite(value), kOptionScale});
    }
    return items;
  }();
  return list;
}

const OptionList& OptionCatalog::ThemeChoices() {
  static const OptionList list{
      {static_cast<int>(core::ThemeChoice::kSystem), Texts::Tr("theme_system"), "monitor", kOptionScale},
      {static_cast<int>(core::ThemeChoice::kLight), Texts::Tr("theme_light"), "sun", kOptionScale},
      {static_cast<int>(core::ThemeChoice::kDark), Texts::Tr("theme_dark"), "moon", kOptionScale},
  };
  return list;
}

// Value 0 and unknown values share the default sprite, so a member added to the enumeration still
// gets a picture until it has its own case.
QString OptionCatalog::OptionBSprite(int value) {
  switch (value) {
    case 1: return QStringLiteral("sword");
    case 2: return QStringLiteral("star");
    case 3: return QStringLiteral("brush");
    default: return QStringLiteral("shield");
  }
}

QString OptionCatalog::OptionCSprite(int value) {
  switch (value) {
    case 1: return QStringLiteral("pine");
    case 2: return QStringLiteral("palm");
    default: return QStringLiteral("globe");
  }
}

// Returns a copy. An empty list gives a default item with value 0 and no label.
OptionItem OptionCatalog::FindOption(const OptionList& list, int value) {
  for (const auto& item : list) {
    if (item.value == value) return item;
  }
  return list.empty() ? OptionItem{} : list.front();
}

// Compares whole items, including label, sprite and scale, so an item built by hand with only a
// matching value is not found; obtain it through FindOption() instead.
int OptionCatalog::IndexOf(const OptionList& list, const OptionItem& item) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == item) return static_cast<int>(i);
  }
  return -1;
}

// Wraps a copy of each item in a QVariant, keeping the order, so that positions in QML match those
// IndexOf() returns.
QVariantList OptionCatalog::ToVariantList(const OptionList& list) {
  QVariantList variants;
  for (const auto& item : list) variants.append(QVariant::fromValue(item));
  return variants;
}

}  // namespace quorvel::app
