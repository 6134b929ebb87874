/*
 * Plays a named sound through the platform once the setting allows it, taking its bytes from a
 * process-wide cache filled on first use. SoundFeedback's calls pass one more gate, a flag that
 * stays off until InstallSoundHandlers is called; direct calls to Play do not look at it.
 */
#include "sound_effects.h"

#include <QFile>
#include <QMetaEnum>
#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "app_services.h"

namespace quorvel::app {
namespace {

// Indexed by the enum's numeric value, so the order must follow SoundEffect: Online is 5 and finds
// "online".
constexpr std::array kNames{"click", "toggle", "select", "open", "copy", "online", "error", "create", "offline"};

std::mutex cacheGate;
std::map<SoundEffect, QByteArray>& Cache() {
  static std::map<SoundEffect, QByteArray> cache;  // an empty array: the resource does not exist
  return cache;
}

std::atomic<bool> handlersInstalled{false};

}  // namespace

QString SoundEffects::Name(SoundEffect effect) {
  return QString::fromLatin1(kNames.at(static_cast<std::size_t>(effect)));
}

QByteArray SoundEffects::Load(SoundEffect effect) {
  QFile resource(QString::fromLatin1(kResourcePrefix) + Name(effect) + QString::fromLatin1(kResourceSuffix));
  if (!resource.open(QIODevice::ReadOnly)) return {};
  return resource.readAll();
}

void SoundEffects::Play(SoundEffect effect) {
  AppServices* services = AppServices::CurrentOrNull();
  if (services == nullptr) return;
  if (!services->settingsService().Current().soundEffects) return;
  QByteArray bytes;
  {
    std::lock_guard lock(cacheGate);
    auto found = Cache().find(effect);
    // Loading under the lock keeps two first plays from both reading the resource. A missing one
    // is stored as empty and not tried again.
    if (found == Cache().end()) found = Cache().emplace(effect, Load(effect)).first;
    // Copied out so that the lock is released before the platform is called.
    bytes = found->second;
  }
  if (bytes.isEmpty()) return;
  services->platform().PlaySound(Name(effect).toStdString(), bytes);
}

void SoundEffects::InstallSoundHandlers() { handlersInstalled.store(true); }
bool SoundEffects::HandlersInstalled() { return handlersInstalled.load(); }

void SoundFeedback::click() {
  if (SoundEffects::HandlersInstalled()) SoundEffects::Play(SoundEffect::Click);
}
void SoundFeedback::toggle() {
  if (SoundEffects::HandlersInstalled()) SoundEffects::Play(SoundEffect::Toggle);
}
void SoundFeedback::select() {
  if (SoundEffects::HandlersInstalled()) SoundEffects::Play(SoundEffect::Select);
}

}  // namespace quorvel::app
