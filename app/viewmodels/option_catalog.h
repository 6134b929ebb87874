#pragma once
// The choices the new-profile and settings screens offer: each with its value, its translated label, and the
// sprite drawn beside it at a pixel scale. Built once, in the language chosen at start-up.
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <vector>

namespace quorvel::app {

class OptionItem {
  Q_GADGET
  QML_VALUE_TYPE(optionItem)
  Q_PROPERTY(int value MEMBER value CONSTANT)
  Q_PROPERTY(QString label MEMBER label CONSTANT)
  Q_PROPERTY(QString spriteKey MEMBER spriteKey CONSTANT)
  Q_PROPERTY(double scale MEMBER scale CONSTANT)

 public:
  int value = 0;
  QString label;
  QString spriteKey;
  double scale = 1.0;

  friend bool operator==(const OptionItem&, const OptionItem&) = default;
};

using OptionList = std::vector<OptionItem>;

class OptionCatalog {
 public:
  static const OptionList& OptionAChoices();
  static const OptionList& OptionBChoices();
  static const OptionList& OptionCChoices();
  static const OptionList& ThemeChoices();

  static QString OptionBSprite(int value);
  static QString OptionCSprite(int value);

  // The first item whose value is `value`; the first item of the list when none is.
  static OptionItem FindOption(const OptionList& list, int value);
  // The position of `item` in `list`, or -1.
  static int IndexOf(const OptionList& list, const OptionItem& item);
  static QVariantList ToVariantList(const OptionList& list);
};

}  // namespace quorvel::app

Q_DECLARE_METATYPE(quorvel::app::OptionItem)
