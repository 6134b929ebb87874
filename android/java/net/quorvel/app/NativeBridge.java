package net.quorvel.app;

import android.app.Activity;
import android.app.Notification;
import android.app.NotificationChannel;
import android.app.NotificationManager;
import android.app.PendingIntent;
import android.app.Service;
import android.content.Context;
import android.content.Intent;
import android.content.pm.PackageInfo;
import android.content.pm.PackageManager;
import android.graphics.drawable.Icon;
import android.media.AudioAttributes;
import android.media.SoundPool;
import android.net.Uri;
import android.net.wifi.WifiManager;
import android.os.Build;
import android.os.Handler;
import android.os.Looper;
import android.os.PowerManager;
import androidx.core.content.FileProvider;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;

// The static helpers behind the native AndroidBridge (android/jni/jni_android_bridge.cpp): one method per
// operation, each taking the Context it acts on. Empty strings mean "none". Exceptions are left to the native side,
// which raises them there with their message.
final class NativeBridge {
    private static final String PACKAGE = "net.quorvel.app";
    private static final int TARGET_ACTIVITY = 0;
    private static final int TARGET_SERVICE = 1;

    static {
        System.loadLibrary("quorvel_android_jni");
    }

    private NativeBridge() {}

    // Loads the native library (through the class's initialisation) before the first native call.
    static void ensureLoaded() {}

    static int apiLevel() {
        return Build.VERSION.SDK_INT;
    }

    static String packageName(Context context) {
        return context.getPackageName();
    }

    static String versionName(Context context) throws PackageManager.NameNotFoundException {
        String name = packageInfo(context).versionName;
        return name != null ? name : "";
    }

    @SuppressWarnings("deprecation")
    static long versionCode(Context context) throws PackageManager.NameNotFoundException {
        PackageInfo info = packageInfo(context);
        return Build.VERSION.SDK_INT >= 28 ? info.getLongVersionCode() : info.versionCode;
    }

    static String filesDir(Context context) {
        return context.getFilesDir().getAbsolutePath();
    }

    static String noBackupFilesDir(Context context) {
        return context.getNoBackupFilesDir().getAbsolutePath();
    }

    static String cacheDir(Context context) {
        return context.getCacheDir().getAbsolutePath();
    }

    // Null when external storage is not available.
    static String externalFilesDir(Context context) {
        File directory = context.getExternalFilesDir(null);
        return directory != null ? directory.getAbsolutePath() : null;
    }

    static String nativeLibraryDir(Context context) {
        return context.getApplicationInfo().nativeLibraryDir;
    }

    static InputStream openAsset(Context context, String name) throws IOException {
        return context.getAssets().open(name);
    }

    // The number of bytes read into the buffer; -1 at the end.
    static int readAsset(InputStream stream, byte[] buffer) throws IOException {
        int count;
        do {
            count = stream.read(buffer);
        } while (count == 0);
        return count;
    }

    static void closeAsset(InputStream stream) throws IOException {
        stream.close();
    }

    static Intent intent(Context context, int target, String component, String action, String data, String type,
                         String[] extraKeys, String[] extraValues, int flags, boolean chooser) {
        Intent intent = new Intent();
        if (!component.isEmpty()) intent.setClassName(context, PACKAGE + "." + component);
        if (!action.isEmpty()) intent.setAction(action);
        // setData and setType each clear the other.
        if (!data.isEmpty() && !type.isEmpty()) {
            intent.setDataAndType(Uri.parse(data), type);
        } else if (!data.isEmpty()) {
            intent.setData(Uri.parse(data));
        } else if (!type.isEmpty()) {
            intent.setType(type);
        }
        for (int i = 0; i < extraKeys.length; i++) intent.putExtra(extraKeys[i], extraValues[i]);
        Intent result = chooser ? Intent.createChooser(intent, null) : intent;
        result.addFlags(flags);
        return result;
    }

    static void startActivity(Context context, Intent intent) {
        context.startActivity(intent);
    }

    // From API level 26 a service started while the app may be in the background must enter the foreground, which
    // HostingService does in every start command.
    static void startService(Context context, Intent intent) {
        context.startForegroundService(intent);
    }

    static PendingIntent pendingIntent(Context context, int target, Intent intent, int requestCode, int flags) {
        if (target == TARGET_ACTIVITY) return PendingIntent.getActivity(context, requestCode, intent, flags);
        if (target == TARGET_SERVICE) return PendingIntent.getForegroundService(context, requestCode, intent, flags);
        return PendingIntent.getBroadcast(context, requestCode, intent, flags);
    }

    static String contentAddress(Context context, String path, String authority) {
        return FileProvider.getUriForFile(context, authority, new File(path)).toString();
    }

    static boolean canRequestPackageInstalls(Context context) {
        return context.getPackageManager().canRequestPackageInstalls();
    }

    static boolean hasNotificationManager(Context context) {
        return context.getSystemService(NotificationManager.class) != null;
    }

    static void createChannel(Context context, String id, String name, int importance) {
        NotificationManager manager = context.getSystemService(NotificationManager.class);
        if (manager != null) manager.createNotificationChannel(new NotificationChannel(id, name, importance));
    }

    static Notification notification(Context context, String channelId, String title, String text,
                                     PendingIntent content, boolean ongoing, boolean onlyAlertOnce, int colour,
                                     String actionTitle, PendingIntent action) {
        int icon = context.getApplicationInfo().icon;
        Notification.Builder builder = new Notification.Builder(context, channelId)
                .setSmallIcon(icon != 0 ? icon : android.R.drawable.stat_sys_upload)
                .setContentTitle(title)
                .setContentText(text)
                .setContentIntent(content)
                .setOngoing(ongoing)
                .setOnlyAlertOnce(onlyAlertOnce)
                .setColor(colour);
        if (!actionTitle.isEmpty() && action != null) {
            builder.addAction(new Notification.Action.Builder((Icon) null, actionTitle, action).build());
        }
        return builder.build();
    }

    static void postNotification(Context context, int id, Notification notification) {
        NotificationManager manager = context.getSystemService(NotificationManager.class);
        if (manager != null) manager.notify(id, notification);
    }

    static void startForeground(Context service, int id, Notification notification) {
        ((Service) service).startForeground(id, notification);
    }

    // Only called from API level 34 on, with the special-use type.
    static void startForegroundWithType(Context service, int id, Notification notification, int type) {
        ((Service) service).startForeground(id, notification, type);
    }

    static void stopForeground(Context service, boolean removeNotification) {
        ((Service) service).stopForeground(
                removeNotification ? Service.STOP_FOREGROUND_REMOVE : Service.STOP_FOREGROUND_DETACH);
    }

    static void stopSelf(Context service) {
        ((Service) service).stopSelf();
    }

    // An acquired wake lock, or null without a power service.
    static Object wakeLock(Context context, int level, String tag) {
        PowerManager power = context.getSystemService(PowerManager.class);
        if (power == null) return null;
        PowerManager.WakeLock lock = power.newWakeLock(level, tag);
        lock.setReferenceCounted(false);
        lock.acquire();
        return lock;
    }

    // An acquired Wi-Fi lock, or null without a Wi-Fi service.
    @SuppressWarnings("deprecation")
    static Object wifiLock(Context context, int mode, String tag) {
        WifiManager wifi = (WifiManager) context.getApplicationContext().getSystemService(Context.WIFI_SERVICE);
        if (wifi == null) return null;
        WifiManager.WifiLock lock = wifi.createWifiLock(mode, tag);
        lock.setReferenceCounted(false);
        lock.acquire();
        return lock;
    }

    static void releaseLock(Object lock) {
        if (lock instanceof PowerManager.WakeLock) {
            ((PowerManager.WakeLock) lock).release();
        } else if (lock instanceof WifiManager.WifiLock) {
            ((WifiManager.WifiLock) lock).release();
        }
    }

    static boolean isLockHeld(Object lock) {
        if (lock instanceof PowerManager.WakeLock) return ((PowerManager.WakeLock) lock).isHeld();
        if (lock instanceof WifiManager.WifiLock) return ((WifiManager.WifiLock) lock).isHeld();
        return false;
    }

    static boolean hasPermission(Context context, String permission) {
        return context.checkSelfPermission(permission) == PackageManager.PERMISSION_GRANTED;
    }

    static void requestPermissions(Context activity, String[] permissions, int requestCode) {
        ((Activity) activity).requestPermissions(permissions, requestCode);
    }

    // 1: exempt from battery optimisation, 0: not exempt, -1: no power service.
    static int ignoringBatteryOptimizations(Context context) {
        PowerManager power = context.getSystemService(PowerManager.class);
        if (power == null) return -1;
        return power.isIgnoringBatteryOptimizations(context.getPackageName()) ? 1 : 0;
    }

    // Posts native work to the UI thread; false when it could not be posted (the native side then drops it).
    static boolean runOnUiThread(long work) {
        return new Handler(Looper.getMainLooper()).post(() -> nativeRun(work));
    }

    static SoundPool createSoundPool(int maxStreams, int usage, int contentType) {
        AudioAttributes attributes =
                new AudioAttributes.Builder().setUsage(usage).setContentType(contentType).build();
        return new SoundPool.Builder().setMaxStreams(maxStreams).setAudioAttributes(attributes).build();
    }

    static int loadSound(SoundPool pool, String path, int priority) {
        return pool.load(path, priority);
    }

    static void playSound(SoundPool pool, int sampleId, float left, float right, int priority, int loop,
                          float rate) {
        pool.play(sampleId, left, right, priority, loop, rate);
    }

    // Every completed load of the pool goes to the native listener with this number.
    static void listenForLoads(SoundPool pool, long listener) {
        pool.setOnLoadCompleteListener((loaded, sampleId, status) -> nativeLoadComplete(listener, sampleId, status));
    }

    static void releaseSoundPool(SoundPool pool) {
        pool.setOnLoadCompleteListener(null);
        pool.release();
    }

    private static PackageInfo packageInfo(Context context) throws PackageManager.NameNotFoundException {
        return context.getPackageManager().getPackageInfo(context.getPackageName(), 0);
    }

    private static native void nativeRun(long work);

    private static native void nativeLoadComplete(long listener, int sampleId, int status);
}
