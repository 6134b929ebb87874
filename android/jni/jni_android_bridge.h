#pragma once
// AndroidBridge over JNI: every operation is one call of a static method of the Java class
// net.quorvel.app.NativeBridge, which takes the Context the bridge was made for. The application, each activity
// and each service object has a bridge of its own, so that a service enters the foreground and an activity asks
// for permissions on itself. The class and its method ids are looked up once, when the library is loaded
// (JNI_OnLoad runs on a thread whose class loader knows our classes; threads attached later do not).
//
// Calls may come from any thread: a thread that is not known to the Java VM is attached on its first call and
// detached when it ends. A Java exception raised by a call becomes a std::runtime_error with the exception's
// message. Strings cross in UTF-8 on this side and UTF-16 on the Java side (not JNI's modified UTF-8).
#include <jni.h>

#include <cstdint>
#include <string>

#include "quorvel/android/android_bridge.h"

namespace quorvel::android {

class JniAndroidBridge final : public AndroidBridge {
 public:
  // Takes a global reference to `context` (an Application, Activity, Service or a receiver's Context).
  JniAndroidBridge(JNIEnv* env, jobject context);
  ~JniAndroidBridge() override;
  JniAndroidBridge(const JniAndroidBridge&) = delete;
  JniAndroidBridge& operator=(const JniAndroidBridge&) = delete;

  std::int32_t ApiLevel() const override;
  std::string PackageName() const override;
  PackageVersion OwnPackageVersion() override;
  std::filesystem::path FilesDirectory() override;
  std::filesystem::path NoBackupFilesDirectory() override;
  std::filesystem::path CacheDirectory() override;
  std::optional<std::filesystem::path> ExternalFilesDirectory() override;
  std::filesystem::path NativeLibraryDirectory() override;
  // The asset is read through its Java InputStream, chunk by chunk, on the thread that reads the stream.
  std::unique_ptr<std::istream> OpenAsset(const std::string& name) override;

  void StartActivity(const IntentSpec& intent) override;
  void StartService(const IntentSpec& intent) override;
  std::string ContentAddressFor(const std::filesystem::path& file, const std::string& authority) override;
  bool CanRequestPackageInstalls() override;

  bool HasNotificationManager() override;
  void CreateNotificationChannel(const std::string& id, const std::string& name, std::int32_t importance) override;
  void PostNotification(std::int32_t id, const NotificationSpec& notification) override;
  void StartForeground(std::int32_t id, const NotificationSpec& notification,
                       std::optional<std::int32_t> serviceType) override;
  void StopForeground(bool removeNotification) override;
  void StopSelf() override;

  std::unique_ptr<HeldLock> AcquireWakeLock(std::int32_t level, const std::string& tag) override;
  std::unique_ptr<HeldLock> AcquireWifiLock(std::int32_t mode, const std::string& tag) override;

  bool HasPermission(const std::string& permission) override;
  void RequestPermissions(const std::vector<std::string>& permissions, std::int32_t requestCode) override;
  std::optional<bool> IsIgnoringBatteryOptimizations() override;
  void RunOnUiThread(std::function<void()> work) override;

  std::unique_ptr<SoundPool> CreateSoundPool(std::int32_t maxStreams, std::int32_t usage,
                                             std::int32_t contentType) override;

 private:
  jobject context_;  // global reference
};

// The Java environment of the calling thread, attaching the thread to the VM when it is not attached yet.
JNIEnv* CurrentJniEnvironment();

// UTF-8 and Java strings (java_text.h); a null jstring becomes "".
jstring ToJavaString(JNIEnv* env, const std::string& text);
std::string FromJavaString(JNIEnv* env, jstring text);

}  // namespace quorvel::android
