#pragma once
// Every text on screen, looked up by key in the language chosen at start-up. Views reach it as the singleton
// `Texts` (Texts.tr("settings")); view models call the static forms.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <string_view>

class QJSEngine;
class QQmlEngine;

namespace quorvel::app {

class Texts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString language READ language CONSTANT)

 public:
  static QString Tr(std::string_view key);
  // The text of `key` with {0}, {1}, ... replaced by the arguments in order.
  static QString Format(std::string_view key, const QStringList& arguments);

  Q_INVOKABLE QString tr(const QString& key) const { return Tr(key.toStdString()); }
  Q_INVOKABLE QString format(const QString& key, const QStringList& arguments) const {
    return Format(key.toStdString(), arguments);
  }
  QString language() const;

  static Texts* create(QQmlEngine*, QJSEngine*);
};

}  // namespace quorvel::app
