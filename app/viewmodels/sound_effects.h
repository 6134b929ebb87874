#pragma once
// Short audible feedback. The sounds are resources of this library, read once each and handed to the platform
// to play, and only while the soundEffects setting is on.
#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QObject>
#include <QString>

class QJSEngine;
class QQmlEngine;

namespace quorvel::app {

enum class SoundEffect : int {
  Click = 0,
  Toggle = 1,
  Select = 2,
  Open = 3,
  Copy = 4,
  Online = 5,
  Error = 6,
  Create = 7,
  Offline = 8
};

class SoundEffects {
 public:
  static constexpr const char* kResourcePrefix = ":/quorvel/sounds/";
  static constexpr const char* kResourceSuffix = ".wav";

  // The effect's name: its member name in lower case ("click").
  static QString Name(SoundEffect effect);
  static void Play(SoundEffect effect);
  // Enables the views' click and selection sounds (they report through SoundFeedback); idempotent.
  static void InstallSoundHandlers();
  static bool HandlersInstalled();

 private:
  static QByteArray Load(SoundEffect effect);
};

// What the views report: a button pressed, a switch toggled, a choice the user made. Selections made by code
// are not reported, so screens that set their initial choice stay silent. A button marked silent reports
// nothing.
class SoundFeedback : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  Q_INVOKABLE void click();
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void select();

  static SoundFeedback* create(QQmlEngine*, QJSEngine*) { return new SoundFeedback; }
};

}  // namespace quorvel::app
