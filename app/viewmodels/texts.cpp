#include "texts.h"

#include <QQmlEngine>

#include "quorvel/core/services/localizer.h"

namespace quorvel::app {

QString Texts::Tr(std::string_view key) { return QString::fromStdString(core::Localizer::Shared().Translate(key)); }

QString Texts::Format(std::string_view key, const QStringList& arguments) {
  // Placeholders are replaced in one pass, so an argument that itself holds "{1}" stays as it is.
  const QString pattern = Tr(key);
  QString result;
  result.reserve(pattern.size());
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'{') {
      const qsizetype close = pattern.indexOf(u'}', i);
      bool number = false;
      const int index = close > i ? pattern.mid(i + 1, close - i - 1).toInt(&number) : -1;
      if (number && index >= 0 && index < arguments.size()) {
        result += arguments[index];
        i = close;
        continue;
      }
    }
    result += pattern[i];
  }
  return result;
}

QString Texts::language() const { return QString::fromUtf8(core::Localizer::Shared().CurrentLanguage()); }

Texts* Texts::create(QQmlEngine*, QJSEngine*) {
  // One object per engine; it holds no state.
  return new Texts;
}

}  // namespace quorvel::app
