// The desktop's sound player, a module of its own: Qt Multimedia and the sound server's libraries are loaded only
// when the first sound plays, not at every start of the window.
#include <QAudioDevice>
#include <QCoreApplication>
#include <QFile>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QUrl>
#include <map>
#include <memory>
#include <string>

namespace {

// Sound effects by name, each kept in a file of its own (QSoundEffect plays files, not bytes).
class SoundPlayer {
 public:
  void Play(const std::string& name, const char* data, std::size_t size) {
    if (QMediaDevices::audioOutputs().isEmpty()) return;
    auto found = sounds_.find(name);
    if (found == sounds_.end()) {
      if (!directory_.isValid()) return;
      const QString path = directory_.filePath(QString::fromStdString(name) + QStringLiteral(".wav"));
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly) ||
          file.write(data, static_cast<qint64>(size)) != static_cast<qint64>(size)) {
        return;
      }
      file.close();
      auto* effect = new QSoundEffect(QCoreApplication::instance());
      effect->setSource(QUrl::fromLocalFile(path));
      found = sounds_.emplace(name, effect).first;
    }
    found->second->play();
  }

 private:
  QTemporaryDir directory_;
  std::map<std::string, QSoundEffect*> sounds_;
};

}  // namespace

// Called on the application's thread.
extern "C" __attribute__((visibility("default"))) void quorvel_play_sound(const char* name, const char* data,
                                                                          std::size_t size) {
  static SoundPlayer player;
  player.Play(name, data, size);
}
