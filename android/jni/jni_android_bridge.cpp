/*
 * Connects C++ and Java in both directions: bridge calls go out as static method calls on one Java
 * class, and exported functions bring Java's lifecycle calls in to native objects. JNI_OnLoad
 * resolves the class and method ids first, and the rest depends on them. An outgoing call
 * typically takes the current thread's environment, opens a frame for local references, converts
 * its arguments and turns a pending Java exception into a C++ one; entry points turn C++ errors
 * back. Java objects that outlive a call are held by global references, while native objects
 * travel to Java as integer handles.
 */
#include "jni_android_bridge.h"

#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <type_traits>

#include "quorvel/android/host_application.h"
#include "quorvel/android/hosting_service.h"
#include "quorvel/android/java_text.h"
#include "quorvel/android/main_activity.h"
#include "quorvel/core/services/file_log.h"

namespace quorvel::android {

namespace {

// The same version is asked for in GetEnv, passed when a thread is attached and returned from
// JNI_OnLoad, so the three cannot disagree.
constexpr jint kJniVersion = JNI_VERSION_1_6;
constexpr const char* kBridgeClass = "net/quorvel/app/NativeBridge";

// What an intent's target is, as NativeBridge.intent and NativeBridge.pendingIntent take it.
jint TargetCode(IntentSpec::Target target) {
  // These numbers are a contract with the Java methods, so changing one here means changing it
  // there too. There is no default case, which lets a compiler warn when a new enumerator is left
  // out.
  switch (target) {
    case IntentSpec::Target::kActivity: return 0;
    case IntentSpec::Target::kService: return 1;
    case IntentSpec::Target::kBroadcast: return 2;
  }
  // Reached only for a value outside the enumeration, which is then treated as an activity.
  return 0;
}

// The Java side, looked up once when the library is loaded.
struct JavaSide {
  // Besides naming the class for the calls, this reference keeps it from being unloaded, which
  // would invalidate the method ids below.
  jclass bridge = nullptr;  // global references
  jclass string = nullptr;
  // These two are instance methods of Throwable, called on the exception itself; the ids below
  // belong to static methods of the bridge class.
  jmethodID throwableMessage = nullptr;
  jmethodID throwableText = nullptr;
  jmethodID apiLevel, packageName, versionName, versionCode, filesDir, noBackupFilesDir, cacheDir, externalFilesDir,
      nativeLibraryDir, openAsset, readAsset, closeAsset, intent, startActivity, startService, pendingIntent,
      contentAddress, canRequestPackageInstalls, hasNotificationManager, createChannel, notification, postNotification,
      startForeground, startForegroundWithType, stopForeground, stopSelf, wakeLock, wifiLock, releaseLock, isLockHeld,
      hasPermission, requestPermissions, ignoringBatteryOptimizations, runOnUiThread, createSoundPool, loadSound,
      playSound, listenForLoads, releaseSoundPool;
};

// Set in JNI_OnLoad before the lookups. While it is null, CurrentJniEnvironment raises instead of
// returning an environment.
JavaVM* javaVm = nullptr;
// Filled once during JNI_OnLoad and only read afterwards, which is why calls from several threads
// use it without a lock.
JavaSide java;

// Adjacent string literals join, so the entry for wakeLock becomes
// "(Landroid/content/Context;ILjava/lang/String;)Ljava/lang/Object;": a Context, an int and a
// String in, an Object out.
#define QUORVEL_CONTEXT "Landroid/content/Context;"
#define QUORVEL_STRING "Ljava/lang/String;"

// False (with a pending Java exception) when something is missing.
bool LoadJavaSide(JNIEnv* env) {
  // FindClass gives a local reference that ends with the current native call, so the class is
  // promoted to a global one to be usable later and on other threads. A class that is not found
  // gives null.
  const auto global = [env](const char* name) -> jclass {
    jclass local = env->FindClass(name);
    if (local == nullptr) return nullptr;
    auto result = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return result;
  };
  // The lookup belongs here, during library loading, because FindClass then uses the class loader
  // of the code that loads the library. On a thread attached from native code it would see only
  // the system's classes and miss this one.
  java.bridge = global(kBridgeClass);
  java.string = global("java/lang/String");
  jclass throwable = env->FindClass("java/lang/Throwable");
  if (java.bridge == nullptr || java.string == nullptr || throwable == nullptr) return false;
  java.throwableMessage = env->GetMethodID(throwable, "getMessage", "()" QUORVEL_STRING);
  java.throwableText = env->GetMethodID(throwable, "toString", "()" QUORVEL_STRING);
  // The ids stay usable without this reference, since Throwable is a system class that is not
  // unloaded.
  env->DeleteLocalRef(throwable);
  if (java.throwableMessage == nullptr || java.throwableText == nullptr) return false;

  struct Entry {
    jmethodID* id;
    const char* name;
    const char* signature;
  };
  // Each name and signature must match a static Java method exactly, or loading fails. The
  // signature also fixes the argument types and order at the call sites: those calls are variadic,
  // so the compiler cannot notice a mismatch.
  const Entry entries[] = {
      {&java.apiLevel, "apiLevel", "()I"},
      {&java.packageName, "packageName", "(" QUORVEL_CONTEXT ")" QUORVEL_STRING},
      {&java.versionName, "versionName", "(" QUORVEL_CONTEXT ")" QUORVEL_STRING},
      {&java.versionCode, "versionCode", "(" QUORVEL_CONTEXT ")J"},
      {&java.filesDir, "filesDir", "(" QUORVEL_CONTEXT ")" QUORVEL_STRING},
      {&java.noBackupFilesDir, "noBackupFilesDir", "(" QUORVEL_CONTEXT ")" QUORVEL_STRING},
      {&java.cacheDir, "cacheDir", "(" QUORVEL_CONTEXT ")" QUORVEL_STRING},
      {&java.externalFilesDir, "externalFilesDir", "(" QUORVEL_CONTEXT ")" QUORVEL_STRING},
      {&java.nativeLibraryDir, "nativeLibraryDir", "(" QUORVEL_CONTEXT ")" QUORVEL_STRING},
      {&java.openAsset, "openAsset", "(" QUORVEL_CONTEXT QUORVEL_STRING ")Ljava/io/InputStream;"},
      {&java.readAsset, "readAsset", "(Ljava/io/InputStream;[B)I"},
      {&java.closeAsset, "closeAsset", "(Ljava/io/InputStream;)V"},
      {&java.intent, "intent",
       "(" QUORVEL_CONTEXT "I" QUORVEL_STRING QUORVEL_STRING QUORVEL_STRING QUORVEL_STRING "[" QUORVEL_STRING
       "[" QUORVEL_STRING "IZ)Landroid/content/Intent;"},
      {&java.startActivity, "startActivity", "(" QUORVEL_CONTEXT "Landroid/content/Intent;)V"},
      {&java.startService, "startService", "(" QUORVEL_CONTEXT "Landroid/content/Intent;)V"},
      {&java.pendingIntent, "pendingIntent",
       "(" QUORVEL_CONTEXT "ILandroid/content/Intent;II)Landroid/app/PendingIntent;"},
      {&java.contentAddress, "contentAddress", "(" QUORVEL_CONTEXT QUORVEL_STRING QUORVEL_STRING ")" QUORVEL_STRING},
      {&java.canRequestPackageInstalls, "canRequestPackageInstalls", "(" QUORVEL_CONTEXT ")Z"},
      {&java.hasNotificationManager, "hasNotificationManager", "(" QUORVEL_CONTEXT ")Z"},
      {&java.createChannel, "createChannel", "(" QUORVEL_CONTEXT QUORVEL_STRING QUORVEL_STRING "I)V"},
      {&java.notification, "notification",
       "(" QUORVEL_CONTEXT QUORVEL_STRING QUORVEL_STRING QUORVEL_STRING "Landroid/app/PendingIntent;ZZI" QUORVEL_STRING
       "Landroid/app/PendingIntent;)Landroid/app/Notification;"},
      {&java.postNotification, "postNotification", "(" QUORVEL_CONTEXT "ILandroid/app/Notification;)V"},
      {&java.startForeground, "startForeground", "(" QUORVEL_CONTEXT "ILandroid/app/Notification;)V"},
      {&java.startForegroundWithType, "startForegroundWithType", "(" QUORVEL_CONTEXT "ILandroid/app/Notification;I)V"},
      {&java.stopForeground, "stopForeground", "(" QUORVEL_CONTEXT "Z)V"},
      {&java.stopSelf, "stopSelf", "(" QUORVEL_CONTEXT ")V"},
      {&java.wakeLock, "wakeLock", "(" QUORVEL_CONTEXT "I" QUORVEL_STRING ")Ljava/lang/Object;"},
      {&java.wifiLock, "wifiLock", "(" QUORVEL_CONTEXT "I" QUORVEL_STRING ")Ljava/lang/Object;"},
      {&java.releaseLock, "releaseLock", "(Ljava/lang/Object;)V"},
      {&java.isLockHeld, "isLockHeld", "(Ljava/lang/Object;)Z"},
      {&java.hasPermission, "hasPermission", "(" QUORVEL_CONTEXT QUORVEL_STRING ")Z"},
      {&java.requestPermissions, "requestPermissions", "(" QUORVEL_CONTEXT "[" QUORVEL_STRING "I)V"},
      {&java.ignoringBatteryOptimizations, "ignoringBatteryOptimizations", "(" QUORVEL_CONTEXT ")I"},
      {&java.runOnUiThread, "runOnUiThread", "(J)Z"},
      {&java.createSoundPool, "createSoundPool", "(III)Landroid/media/SoundPool;"},
      {&java.loadSound, "loadSound", "(Landroid/media/SoundPool;" QUORVEL_STRING "I)I"},
      {&java.playSound, "playSound", "(Landroid/media/SoundPool;IFFIIF)V"},
      {&java.listenForLoads, "listenForLoads", "(Landroid/media/SoundPool;J)V"},
      {&java.releaseSoundPool, "releaseSoundPool", "(Landroid/media/SoundPool;)V"},
  };
  for (const Entry& entry : entries) {
    *entry.id = env->GetStaticMethodID(java.bridge, entry.name, entry.signature);
    // GetStaticMethodID leaves a NoSuchMethodError pending that names the method, so stopping at
    // the first failure keeps that detail.
    if (*entry.id == nullptr) return false;
  }
  return true;
}

#undef QUORVEL_CONTEXT
#undef QUORVEL_STRING

// Android's jni.h declares AttachCurrentThread with JNIEnv**, the JDK's with void**.
template <typename Attach>
jint AttachWith(Attach attach, JavaVM* vm, JNIEnv** env, void* arguments) {
  // The function pointer's own type decides which branch is compiled. This has to be a template,
  // because only there is the branch that does not fit the header in use discarded instead of
  // rejected.
  if constexpr (std::is_invocable_v<Attach, JavaVM*, JNIEnv**, void*>) {
    return attach(vm, env, arguments);
  } else {
    return attach(vm, reinterpret_cast<void**>(env), arguments);
  }
}

// Detaches a thread that this file attached, when the thread ends (Android aborts on an attached thread's exit).
struct AttachedThread {
  bool attached = false;
  ~AttachedThread() {
    // The flag is set only after a successful attachment made here, so threads that belong to Java
    // are not detached.
    if (attached && javaVm != nullptr) javaVm->DetachCurrentThread();
  }
};

// Local references made during one bridge call are let go at its end, also on threads that never return to Java.
class LocalFrame {
 public:
  // Open the frame before creating any local reference that it should free. If the push fails, the
  // constructor throws and the destructor does not run, so no frame is popped that was not pushed.
  explicit LocalFrame(JNIEnv* env, jint capacity = 16) : env_(env) {
    if (env_->PushLocalFrame(capacity) != 0) {
      env_->ExceptionClear();
      throw std::runtime_error("out of Java local references");
    }
  }
  // Passing null carries no reference out of the frame. A method with a frame must therefore
  // return a C++ value or take a global reference first; helpers that return local references,
  // such as MakeIntent, open no frame and rely on their caller's.
  ~LocalFrame() { env_->PopLocalFrame(nullptr); }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

 private:
  JNIEnv* env_;
};

// The text of a Java exception: its message, or its class and message when it has none.
std::string Describe(JNIEnv* env, jthrowable thrown) {
  // Room for the two strings that can be fetched here, the message and the fallback text.
  LocalFrame frame(env, 4);
  auto text = static_cast<jstring>(env->CallObjectMethod(thrown, java.throwableMessage));
  if (env->ExceptionCheck()) {
    // An exception thrown by getMessage itself is dropped, and the code falls through to toString.
    // If that throws as well, a fixed text is returned, so the original failure is still reported.
    env->ExceptionClear();
    text = nullptr;
  }
  // A null message and an empty one are treated alike: both would leave the C++ error without any
  // text.
  if (text == nullptr || env->GetStringLength(text) == 0) {
    text = static_cast<jstring>(env->CallObjectMethod(thrown, java.throwableText));
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return "a Java exception";
    }
  }
  return FromJavaString(env, text);
}

// Raises a pending Java exception as a std::runtime_error with its message.
void Check(JNIEnv* env) {
  if (!env->ExceptionCheck()) return;
  jthrowable thrown = env->ExceptionOccurred();
  // Clear before describing: Describe calls Java methods, which JNI does not allow while an
  // exception is pending. The local reference taken on the line above keeps the exception object
  // usable after the clear.
  env->ExceptionClear();
  const std::string message = Describe(env, thrown);
  env->DeleteLocalRef(thrown);
  throw std::runtime_error(message);
}

// Static calls on NativeBridge, each checked for a Java exception. Arguments are passed as their JNI types.
template <typename... Arguments>
jobject CallObject(JNIEnv* env, jmethodID method, Arguments... arguments) {
  // The result means nothing if Java threw, so Check comes before it is returned. An object result
  // is a local reference, valid until the caller's frame ends.
  jobject result = env->CallStaticObjectMethod(java.bridge, method, arguments...);
  Check(env);
  return result;
}
template <typename... Arguments>
std::string CallString(JNIEnv* env, jmethodID method, Arguments... arguments) {
  // A null string from Java becomes an empty one here. Where null has its own meaning, as in
  // ExternalFilesDirectory, use CallObject and test the result.
  return FromJavaString(env, static_cast<jstring>(CallObject(env, method, arguments...)));
}
template <typename... Arguments>
jint CallInt(JNIEnv* env, jmethodID method, Arguments... arguments) {
  const jint result = env->CallStaticIntMethod(java.bridge, method, arguments...);
  Check(env);
  return result;
}
template <typename... Arguments>
jlong CallLong(JNIEnv* env, jmethodID method, Arguments... arguments) {
  const jlong result = env->CallStaticLongMethod(java.bridge, method, arguments...);
  Check(env);
  return result;
}
template <typename... Arguments>
bool CallBool(JNIEnv* env, jmethodID method, Arguments... arguments) {
  // Passing a jboolean or jint through the variadic call is fine, but a plain C++ value of another
  // width is not converted to the Java type. That is why call sites cast to the JNI types.
  const jboolean result = env->CallStaticBooleanMethod(java.bridge, method, arguments...);
  Check(env);
  return result == JNI_TRUE;
}
template <typename... Arguments>
void CallVoid(JNIEnv* env, jmethodID method, Arguments... arguments) {
  env->CallStaticVoidMethod(java.bridge, method, arguments...);
  Check(env);
}

// Null in also gives null out of NewGlobalRef and so raises the same error. Callers for whom null
// is a valid answer, such as the lock and sound pool methods, test for it first.
jobject Global(JNIEnv* env, jobject local) {
  jobject global = env->NewGlobalRef(local);
  if (global == nullptr) throw std::runtime_error("out of Java global references");
  return global;
}

// Builds a Java String array with the items in order; an empty vector gives an array of length
// zero, not null.
jobjectArray StringArray(JNIEnv* env, const std::vector<std::string>& items) {
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(items.size()), java.string, nullptr);
  Check(env);
  for (std::size_t i = 0; i < items.size(); ++i) {
    jstring item = ToJavaString(env, items[i]);
    env->SetObjectArrayElement(array, static_cast<jsize>(i), item);
    // Freeing each item at once keeps the number of live references constant however long the list
    // is; otherwise a long list could outgrow the caller's frame. DeleteLocalRef may be called
    // with an exception pending, so the check can follow it.
    env->DeleteLocalRef(item);
    Check(env);
  }
  return array;
}

// Extras cross as two parallel arrays in which equal indexes belong together: one extra "a" = "b"
// gives keys[0] "a" and values[0] "b". Empty component, action, data and type strings arrive in
// Java as empty strings, not null.
jobject MakeIntent(JNIEnv* env, jobject context, const IntentSpec& given) {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (const auto& [key, value] : given.extras) {
    keys.push_back(key);
    values.push_back(value);
  }
  return CallObject(env, java.intent, context, TargetCode(given.target), ToJavaString(env, given.component),
                    ToJavaString(env, given.action), ToJavaString(env, given.data), ToJavaString(env, given.type),
                    StringArray(env, keys), StringArray(env, values), static_cast<jint>(given.flags),
                    static_cast<jboolean>(given.chooser ? JNI_TRUE : JNI_FALSE));
}

// The target code is handed over twice, once for the intent and once here, because Android has
// separate factory methods for pending activities, services and broadcasts and an Intent does not
// say which one applies.
jobject MakePendingIntent(JNIEnv* env, jobject context, const PendingIntentSpec& given) {
  return CallObject(env, java.pendingIntent, context, TargetCode(given.intent.target),
                    MakeIntent(env, context, given.intent), static_cast<jint>(given.requestCode),
                    static_cast<jint>(given.flags));
}

// Both pending intents are built even when the button's title is empty. The colour keeps its bits
// while changing sign: 0xFF5FC970 becomes -10499728, which is how Java's signed int holds the same
// ARGB value.
jobject MakeNotification(JNIEnv* env, jobject context, const NotificationSpec& given) {
  return CallObject(env, java.notification, context, ToJavaString(env, given.channelId), ToJavaString(env, given.title),
                    ToJavaString(env, given.text), MakePendingIntent(env, context, given.contentAction),
                    static_cast<jboolean>(given.ongoing ? JNI_TRUE : JNI_FALSE),
                    static_cast<jboolean>(given.onlyAlertOnce ? JNI_TRUE : JNI_FALSE), static_cast<jint>(given.colour),
                    ToJavaString(env, given.actionTitle), MakePendingIntent(env, context, given.action));
}

// A wake or Wi-Fi lock object held by a global reference.
class JniHeldLock final : public HeldLock {
 public:
  // Takes over a reference that must already be global, since the object outlives the frame in
  // which the lock was acquired.
  explicit JniHeldLock(jobject lock) : lock_(lock) {}
  // Only the reference is dropped here; the lock itself is not released, so the owner calls
  // Release before destroying this. Errors are swallowed because a destructor must not throw.
  ~JniHeldLock() override {
    try {
      CurrentJniEnvironment()->DeleteGlobalRef(lock_);
    } catch (const std::exception&) {
      // A thread that cannot be attached leaves the reference to the process's end.
    }
  }
  void Release() override {
    JNIEnv* env = CurrentJniEnvironment();
    LocalFrame frame(env);
    CallVoid(env, java.releaseLock, lock_);
  }
  bool IsHeld() const override {
    JNIEnv* env = CurrentJniEnvironment();
    LocalFrame frame(env);
    return CallBool(env, java.isLockHeld, lock_);
  }

 private:
  jobject lock_;
};

// Load-complete listeners by number. Java keeps the number, never a pointer: a completion that arrives after its
// pool has gone finds nothing. The gate is held while a listener runs, so a pool's destruction waits for it.
std::mutex listenersGate;
// Shared by every sound pool and guarded by listenersGate. A present number with an empty function
// means a pool that has no callback yet.
std::map<jlong, SoundPool::LoadComplete> listeners;
// Numbers are not reused: if pool 1 is destroyed, the next pool gets 2, so a late completion for 1
// cannot reach the new pool's callback.
jlong nextListener = 1;

class JniSoundPool final : public SoundPool {
 public:
  // The number is registered before Java is told to listen, so it is known by the time a
  // completion can arrive. Until SetOnLoadComplete is called, completions find an empty function
  // and are dropped.
  JniSoundPool(JNIEnv* env, jobject pool) : pool_(Global(env, pool)) {
    {
      std::lock_guard lock(listenersGate);
      listener_ = nextListener++;
      listeners[listener_] = nullptr;
    }
    CallVoid(env, java.listenForLoads, pool_, listener_);
  }
  // Erasing the entry first waits for a running listener and stops later ones, so whatever the
  // callback refers to is no longer used once this step is done. Only then is the Java pool
  // released.
  ~JniSoundPool() override {
    {
      std::lock_guard lock(listenersGate);
      listeners.erase(listener_);
    }
    try {
      JNIEnv* env = CurrentJniEnvironment();
      LocalFrame frame(env);
      env->CallStaticVoidMethod(java.bridge, java.releaseSoundPool, pool_);
      // The call bypasses CallVoid and clears any exception by hand, so a failed release still
      // goes on to free the global reference.
      env->ExceptionClear();
      env->DeleteGlobalRef(pool_);
    } catch (const std::exception&) {
      // Nothing more can be done for a pool that cannot be reached.
    }
  }
  std::int32_t Load(const std::filesystem::path& file, std::int32_t priority) override {
    JNIEnv* env = CurrentJniEnvironment();
    LocalFrame frame(env);
    return CallInt(env, java.loadSound, pool_, ToJavaString(env, file.string()), static_cast<jint>(priority));
  }
  void Play(std::int32_t sampleId, float left, float right, std::int32_t priority, std::int32_t loop,
            float rate) override {
    JNIEnv* env = CurrentJniEnvironment();
    LocalFrame frame(env);
    // Floats travel through the variadic call as doubles, as JNI expects.
    CallVoid(env, java.playSound, pool_, static_cast<jint>(sampleId), static_cast<jdouble>(left),
             static_cast<jdouble>(right), static_cast<jint>(priority), static_cast<jint>(loop),
             static_cast<jdouble>(rate));
  }
  // Replaces any earlier callback and waits while a listener is running. The gate is not
  // recursive, so a callback must not call this, nor create or destroy a sound pool; Load and Play
  // do not take the gate.
  void SetOnLoadComplete(LoadComplete callback) override {
    std::lock_guard lock(listenersGate);
    listeners[listener_] = std::move(callback);
  }

 private:
  jobject pool_;
  jlong listener_ = 0;
};

// An asset's InputStream, read in chunks on the thread that reads the stream.
class AssetBuffer final : public std::streambuf {
 public:
  // Sizes both the Java array and the native copy, so a full chunk of 65536 bytes fits exactly.
  static constexpr jsize kChunkSize = 64 * 1024;

  // The stream and the chunk are held globally because reading goes on after OpenAsset has
  // returned and its frame is gone, possibly on another thread.
  AssetBuffer(JNIEnv* env, jobject stream) : stream_(Global(env, stream)) {
    jbyteArray chunk = env->NewByteArray(kChunkSize);
    if (chunk == nullptr) {
      env->ExceptionClear();
      // The destructor does not run when a constructor throws, so the stream is closed by hand
      // before raising.
      Close(env);
      throw std::runtime_error("out of Java memory for an asset buffer");
    }
    chunk_ = static_cast<jbyteArray>(env->NewGlobalRef(chunk));
    env->DeleteLocalRef(chunk);
  }
  ~AssetBuffer() override {
    try {
      Close(CurrentJniEnvironment());
    } catch (const std::exception&) {
      // The stream is closed by the collector then.
    }
  }
  AssetBuffer(const AssetBuffer&) = delete;
  AssetBuffer& operator=(const AssetBuffer&) = delete;

 protected:
  int_type underflow() override {
    // The standard library may call underflow while unread bytes remain; refilling then would lose
    // them.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    JNIEnv* env = CurrentJniEnvironment();
    const jint count = CallInt(env, java.readAsset, stream_, chunk_);  // -1 at the end
    // A count of zero ends the stream just as -1 does, since underflow has to deliver at least one
    // character or report the end.
    if (count <= 0) return traits_type::eof();
    env->GetByteArrayRegion(chunk_, 0, count, reinterpret_cast<jbyte*>(data_.data()));
    // A count larger than the chunk makes the copy raise a Java exception. Checking before setg
    // keeps the read pointers from being moved over bytes that were not copied.
    Check(env);
    setg(data_.data(), data_.data(), data_.data() + count);
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Closes the Java stream, ignoring its errors, and drops both references. Nulling stream_ makes
  // a second call do nothing, and chunk_ may still be null when the constructor gives up early.
  void Close(JNIEnv* env) {
    if (stream_ == nullptr) return;
    env->CallStaticVoidMethod(java.bridge, java.closeAsset, stream_);
    env->ExceptionClear();
    env->DeleteGlobalRef(stream_);
    stream_ = nullptr;
    if (chunk_ != nullptr) env->DeleteGlobalRef(chunk_);
    chunk_ = nullptr;
  }

  jobject stream_;
  jbyteArray chunk_ = nullptr;
  std::array<char, kChunkSize> data_{};
};

// Raises read errors to the reader with their Java message, rather than only setting badbit.
class AssetStream final : public std::istream {
 public:
  // The base class is built before buffer_, so it starts with no buffer and with badbit set.
  // Calling rdbuf attaches the buffer and clears that state; turning on exceptions before it would
  // throw at once.
  AssetStream(JNIEnv* env, jobject stream) : std::istream(nullptr), buffer_(env, stream) {
    rdbuf(&buffer_);
    // With badbit in the mask, the stream functions rethrow what underflow threw, so the reader
    // receives the original runtime_error with Java's text.
    exceptions(std::ios::badbit);
  }

 private:
  AssetBuffer buffer_;
};

// Runs an entry point's work; an error goes back to Java as a RuntimeException.
template <typename Work>
auto Guarded(JNIEnv* env, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& error) {
    // An exception already pending in Java is kept, as it is closer to the cause, and ThrowNew
    // must not be called on top of it.
    if (!env->ExceptionCheck()) {
      jclass runtimeException = env->FindClass("java/lang/RuntimeException");
      if (runtimeException != nullptr) env->ThrowNew(runtimeException, error.what());
    }
  }
  // Java sees the exception when the native method returns and ignores this value. It is zero for
  // handles and numbers, and the expression is also valid when the work returns void.
  return decltype(work())();
}

// The native objects behind a Java activity or service object, each with a bridge on its own Context.
struct ActivityObject {
  ActivityObject(JNIEnv* env, jobject activity) : bridge(env, activity), activity(bridge) {}
  // Declared before the activity that refers to it, so it is constructed first and destroyed last.
  // ServiceObject depends on the same order.
  JniAndroidBridge bridge;
  MainActivity activity;
};
struct ServiceObject {
  ServiceObject(JNIEnv* env, jobject service) : bridge(env, service), service(bridge) {}
  JniAndroidBridge bridge;
  HostingService service;
};

}  // namespace

// Environments belong to one thread and must not be stored or shared, so each call fetches its
// own. A thread that Java knows, or that was attached earlier, returns at GetEnv; any other is
// attached and stays so until it ends.
JNIEnv* CurrentJniEnvironment() {
  if (javaVm == nullptr) throw std::runtime_error("the Java VM is not available");
  JNIEnv* env = nullptr;
  if (javaVm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) == JNI_OK) return env;
  // Being thread-local, its destructor runs at this thread's exit, and it is created only on
  // threads that get this far.
  thread_local AttachedThread attachment;
  // A mutable array, because the JDK's JavaVMAttachArgs takes the name as a non-const char
  // pointer.
  char name[] = "quorvel-native";
  JavaVMAttachArgs arguments{kJniVersion, name, nullptr};
  if (AttachWith(javaVm->functions->AttachCurrentThread, javaVm, &env, &arguments) != JNI_OK) {
    throw std::runtime_error("this thread could not be attached to the Java VM");
  }
  attachment.attached = true;
  return env;
}

// Goes through UTF-16 because NewStringUTF expects modified UTF-8. The length counts 16-bit units,
// so a character outside the basic plane, such as an emoji, counts as two. The result is a local
// reference for the caller's frame to free.
jstring ToJavaString(JNIEnv* env, const std::string& text) {
  const std::u16string units = Utf16FromUtf8(text);
  jstring result = env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
  Check(env);
  return result;
}

// Copies the units into a buffer of our own, so there is nothing to give back to Java afterwards.
// Null yields an empty string, which is how a start command's intent without an action ends up
// with an empty action.
std::string FromJavaString(JNIEnv* env, jstring text) {
  if (text == nullptr) return {};
  const jsize length = env->GetStringLength(text);
  std::u16string units(static_cast<std::size_t>(length), u'\0');
  env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
  Check(env);
  return Utf8FromUtf16(units);
}

// Keeps the Context alive for as long as the bridge exists. A null context raises, so the entry
// point for the start-up receiver tests for null before building one.
JniAndroidBridge::JniAndroidBridge(JNIEnv* env, jobject context) : context_(Global(env, context)) {}

JniAndroidBridge::~JniAndroidBridge() {
  try {
    CurrentJniEnvironment()->DeleteGlobalRef(context_);
  } catch (const std::exception&) {
    // Left to the process's end.
  }
}

std::int32_t JniAndroidBridge::ApiLevel() const {
  JNIEnv* env = CurrentJniEnvironment();
  // No frame is needed here: the call passes no objects and returns a plain number.
  return CallInt(env, java.apiLevel);
}

std::string JniAndroidBridge::PackageName() const {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallString(env, java.packageName, context_);
}

PackageVersion JniAndroidBridge::OwnPackageVersion() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  PackageVersion version;
  version.versionName = CallString(env, java.versionName, context_);
  version.versionCode = CallLong(env, java.versionCode, context_);
  return version;
}

std::filesystem::path JniAndroidBridge::FilesDirectory() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallString(env, java.filesDir, context_);
}

std::filesystem::path JniAndroidBridge::NoBackupFilesDirectory() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallString(env, java.noBackupFilesDir, context_);
}

std::filesystem::path JniAndroidBridge::CacheDirectory() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallString(env, java.cacheDir, context_);
}

std::optional<std::filesystem::path> JniAndroidBridge::ExternalFilesDirectory() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  // Fetched as an object so that null, meaning no external storage, stays distinct from an empty
  // path.
  jobject directory = CallObject(env, java.externalFilesDir, context_);
  if (directory == nullptr) return std::nullopt;
  return std::filesystem::path(FromJavaString(env, static_cast<jstring>(directory)));
}

std::filesystem::path JniAndroidBridge::NativeLibraryDirectory() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallString(env, java.nativeLibraryDir, context_);
}

std::unique_ptr<std::istream> JniAndroidBridge::OpenAsset(const std::string& name) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  jobject stream = CallObject(env, java.openAsset, context_, ToJavaString(env, name));
  if (stream == nullptr) throw std::runtime_error("no asset named " + name);
  // The stream takes its own global reference during construction, before the frame releases the
  // local one.
  return std::make_unique<AssetStream>(env, stream);
}

void JniAndroidBridge::StartActivity(const IntentSpec& intent) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  CallVoid(env, java.startActivity, context_, MakeIntent(env, context_, intent));
}

void JniAndroidBridge::StartService(const IntentSpec& intent) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  CallVoid(env, java.startService, context_, MakeIntent(env, context_, intent));
}

std::string JniAndroidBridge::ContentAddressFor(const std::filesystem::path& file, const std::string& authority) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallString(env, java.contentAddress, context_, ToJavaString(env, file.string()), ToJavaString(env, authority));
}

bool JniAndroidBridge::CanRequestPackageInstalls() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallBool(env, java.canRequestPackageInstalls, context_);
}

bool JniAndroidBridge::HasNotificationManager() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallBool(env, java.hasNotificationManager, context_);
}

void JniAndroidBridge::CreateNotificationChannel(const std::string& id, const std::string& name,
                                                 std::int32_t importance) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  CallVoid(env, java.createChannel, context_, ToJavaString(env, id), ToJavaString(env, name),
           static_cast<jint>(importance));
}

void JniAndroidBridge::PostNotification(std::int32_t id, const NotificationSpec& notification) {
  JNIEnv* env = CurrentJniEnvironment();
  // A notification needs more than the default 16 references: four strings of its own, eight for
  // each of the two pending intents (four strings, two arrays, the intent and the pending intent)
  // and the result make 21.
  LocalFrame frame(env, 32);
  CallVoid(env, java.postNotification, context_, static_cast<jint>(id), MakeNotification(env, context_, notification));
}

void JniAndroidBridge::StartForeground(std::int32_t id, const NotificationSpec& notification,
                                       std::optional<std::int32_t> serviceType) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env, 32);
  jobject built = MakeNotification(env, context_, notification);
  // Java has a separate method for each case, so a device that takes no service type is not passed
  // a made-up one.
  if (serviceType) {
    CallVoid(env, java.startForegroundWithType, context_, static_cast<jint>(id), built,
             static_cast<jint>(*serviceType));
  } else {
    CallVoid(env, java.startForeground, context_, static_cast<jint>(id), built);
  }
}

void JniAndroidBridge::StopForeground(bool removeNotification) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  CallVoid(env, java.stopForeground, context_, static_cast<jboolean>(removeNotification ? JNI_TRUE : JNI_FALSE));
}

void JniAndroidBridge::StopSelf() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  CallVoid(env, java.stopSelf, context_);
}

std::unique_ptr<HeldLock> JniAndroidBridge::AcquireWakeLock(std::int32_t level, const std::string& tag) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  jobject lock = CallObject(env, java.wakeLock, context_, static_cast<jint>(level), ToJavaString(env, tag));
  if (lock == nullptr) return nullptr;  // no power service
  return std::make_unique<JniHeldLock>(Global(env, lock));
}

std::unique_ptr<HeldLock> JniAndroidBridge::AcquireWifiLock(std::int32_t mode, const std::string& tag) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  jobject lock = CallObject(env, java.wifiLock, context_, static_cast<jint>(mode), ToJavaString(env, tag));
  if (lock == nullptr) return nullptr;  // no Wi-Fi service
  return std::make_unique<JniHeldLock>(Global(env, lock));
}

bool JniAndroidBridge::HasPermission(const std::string& permission) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  return CallBool(env, java.hasPermission, context_, ToJavaString(env, permission));
}

void JniAndroidBridge::RequestPermissions(const std::vector<std::string>& permissions, std::int32_t requestCode) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  CallVoid(env, java.requestPermissions, context_, StringArray(env, permissions), static_cast<jint>(requestCode));
}

std::optional<bool> JniAndroidBridge::IsIgnoringBatteryOptimizations() {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  // The three answers map as follows: -1 gives nullopt, 0 gives false and 1 gives true.
  const jint answer = CallInt(env, java.ignoringBatteryOptimizations, context_);  // -1: no power service
  if (answer < 0) return std::nullopt;
  return answer == 1;
}

void JniAndroidBridge::RunOnUiThread(std::function<void()> work) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  // Java holds the work as a number until the UI thread runs it; NativeBridge.nativeRun takes it back.
  auto posted = std::make_unique<std::function<void()>>(std::move(work));
  // Ownership crosses as a plain number, and the two sides must agree on who frees it: nativeRun
  // does so if Java accepted the work, this method otherwise.
  const auto handle = static_cast<jlong>(reinterpret_cast<std::intptr_t>(posted.get()));
  // True means that nativeRun will take the work. The UI thread may already have run and freed it
  // by now, which is fine because release only forgets the pointer without touching it. On false
  // or an exception the work is freed here without having run.
  if (CallBool(env, java.runOnUiThread, handle)) posted.release();
}

std::unique_ptr<SoundPool> JniAndroidBridge::CreateSoundPool(std::int32_t maxStreams, std::int32_t usage,
                                                             std::int32_t contentType) {
  JNIEnv* env = CurrentJniEnvironment();
  LocalFrame frame(env);
  jobject pool = CallObject(env, java.createSoundPool, static_cast<jint>(maxStreams), static_cast<jint>(usage),
                            static_cast<jint>(contentType));
  if (pool == nullptr) return nullptr;
  return std::make_unique<JniSoundPool>(env, pool);
}

}  // namespace quorvel::android

// The entry points the Java classes of net.quorvel.app call. Each turns a C++ error into a RuntimeException,
// except the posted work and the sound completions, whose errors are logged: nobody on the Java side waits for them.
namespace qa = quorvel::android;

extern "C" {

// Runs on the thread that loads the library, before Java can call the other entry points.
// Returning JNI_ERR makes the loading fail, so the remaining code can count on the class and
// method ids being present.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), qa::kJniVersion) != JNI_OK) return JNI_ERR;
  qa::javaVm = vm;
  if (!qa::LoadJavaSide(env)) return JNI_ERR;
  return qa::kJniVersion;
}

// HostApplication.onCreate, before the toolkit's own creation. The application's bridge lives as long as the process.
JNIEXPORT void JNICALL Java_net_quorvel_app_HostApplication_nativeOnCreate(JNIEnv* env, jclass, jobject application) {
  qa::Guarded(env, [&] {
    // The static is initialised once, so a repeated call reuses the first bridge. It is
    // deliberately not deleted, because the platform services made from it keep a reference to it.
    static qa::JniAndroidBridge* const bridge = new qa::JniAndroidBridge(env, application);
    qa::HostApplication::OnCreate(*bridge);
  });
}

// MainActivity's construction: the native activity, which becomes Current; its handle goes back to Java.
JNIEXPORT jlong JNICALL Java_net_quorvel_app_MainActivity_nativeCreate(JNIEnv* env, jclass, jobject activity) {
  // If construction fails, Java gets an exception and the value 0, which the two functions below
  // accept as no activity.
  return qa::Guarded(
      env, [&] { return static_cast<jlong>(reinterpret_cast<std::intptr_t>(new qa::ActivityObject(env, activity))); });
}

JNIEXPORT void JNICALL Java_net_quorvel_app_MainActivity_nativeOnCreate(JNIEnv* env, jclass, jlong handle) {
  qa::Guarded(env, [&] {
    if (handle != 0) reinterpret_cast<qa::ActivityObject*>(static_cast<std::intptr_t>(handle))->activity.OnCreate();
  });
}

JNIEXPORT void JNICALL Java_net_quorvel_app_MainActivity_nativeOnDestroy(JNIEnv* env, jclass, jlong handle) {
  // Deleting runs MainActivity's destructor, which withdraws it as Current if it still is. A
  // handle of 0 is a null pointer, for which delete does nothing.
  qa::Guarded(env, [&] { delete reinterpret_cast<qa::ActivityObject*>(static_cast<std::intptr_t>(handle)); });
}

// HostingService.onCreate: one native service per service object, until its onDestroy.
JNIEXPORT jlong JNICALL Java_net_quorvel_app_HostingService_nativeCreate(JNIEnv* env, jclass, jobject service) {
  return qa::Guarded(
      env, [&] { return static_cast<jlong>(reinterpret_cast<std::intptr_t>(new qa::ServiceObject(env, service))); });
}

// The start command's intent arrives as whether there is one and its action (null: none).
JNIEXPORT jint JNICALL Java_net_quorvel_app_HostingService_nativeOnStartCommand(JNIEnv* env, jclass, jlong handle,
                                                                                jboolean hasIntent, jstring action) {
  return qa::Guarded(env, [&]() -> jint {
    auto* object = reinterpret_cast<qa::ServiceObject*>(static_cast<std::intptr_t>(handle));
    // Without a native service there is nothing to resume, so Android is told not to start it
    // again.
    if (object == nullptr) return qa::HostingService::kDoNotRestart;
    // Left empty when Android restarts the service without an intent, which OnStartCommand takes
    // as a request to resume the last profile.
    std::optional<qa::IntentSpec> intent;
    if (hasIntent == JNI_TRUE) {
      intent.emplace();
      intent->target = qa::IntentSpec::Target::kService;
      intent->component = qa::HostingService::kServiceComponent;
      intent->action = qa::FromJavaString(env, action);
    }
    return object->service.OnStartCommand(intent);
  });
}

JNIEXPORT void JNICALL Java_net_quorvel_app_HostingService_nativeOnDestroy(JNIEnv* env, jclass, jlong handle) {
  qa::Guarded(env, [&] {
    auto* object = reinterpret_cast<qa::ServiceObject*>(static_cast<std::intptr_t>(handle));
    if (object == nullptr) return;
    // OnDestroy must come before the deletion, while the service and the bridge it uses both still
    // exist.
    object->service.OnDestroy();
    delete object;
  });
}

// StartupReceiver.onReceive: a bridge on the receiver's Context for the length of the call.
JNIEXPORT void JNICALL Java_net_quorvel_app_StartupReceiver_nativeOnReceive(JNIEnv* env, jclass, jobject context) {
  qa::Guarded(env, [&] {
    if (context == nullptr) return qa::StartupReceiver::OnReceive(nullptr);
    // Lives on the stack, so whatever the receiver starts must not keep a reference to it after
    // OnReceive returns.
    qa::JniAndroidBridge bridge(env, context);
    qa::StartupReceiver::OnReceive(&bridge);
  });
}

// Work posted by RunOnUiThread, now on the UI thread; runs once and is freed.
JNIEXPORT void JNICALL Java_net_quorvel_app_NativeBridge_nativeRun(JNIEnv*, jclass, jlong handle) {
  // Takes ownership back before running, so the work is freed even if it throws.
  std::unique_ptr<std::function<void()>> work(
      reinterpret_cast<std::function<void()>*>(static_cast<std::intptr_t>(handle)));
  try {
    if (work && *work) (*work)();
  } catch (const std::exception& error) {
    quorvel::core::FileLog::Write(std::string("Work on the UI thread failed: ") + error.what());
  }
}

// The sound pool's load-complete listener, on the thread that Android runs it on.
JNIEXPORT void JNICALL Java_net_quorvel_app_NativeBridge_nativeLoadComplete(JNIEnv*, jclass, jlong listener,
                                                                            jint sampleId, jint status) {
  try {
    std::lock_guard lock(qa::listenersGate);
    // Uses find because indexing would insert an empty entry for a pool that is already gone. The
    // callback then runs with the gate held, so it should be short: it holds up the completions of
    // other pools as well.
    const auto found = qa::listeners.find(listener);
    if (found != qa::listeners.end() && found->second) found->second(sampleId, status);
  } catch (const std::exception& error) {
    quorvel::core::FileLog::Write(std::string("A sound could not be played: ") + error.what());
  }
}

}  // extern "C"
