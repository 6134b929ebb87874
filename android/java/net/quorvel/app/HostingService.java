package net.quorvel.app;

import android.app.Service;
import android.content.Intent;
import android.os.IBinder;

// The foreground service that keeps the process alive while a server is hosted. All decisions are native: the
// notification, the locks, the stop and resume requests and when to stop.
public class HostingService extends Service {
    static {
        NativeBridge.ensureLoaded();
    }

    private long nativeHandle;

    @Override
    public void onCreate() {
        super.onCreate();
        nativeHandle = nativeCreate(this);
    }

    // A restart by Android after the process was killed comes with no intent.
    @Override
    public int onStartCommand(Intent intent, int flags, int startId) {
        return nativeOnStartCommand(nativeHandle, intent != null, intent != null ? intent.getAction() : null);
    }

    @Override
    public IBinder onBind(Intent intent) {
        return null;
    }

    @Override
    public void onDestroy() {
        long handle = nativeHandle;
        nativeHandle = 0;
        nativeOnDestroy(handle);
        super.onDestroy();
    }

    private static native long nativeCreate(HostingService service);

    private static native int nativeOnStartCommand(long handle, boolean hasIntent, String action);

    private static native void nativeOnDestroy(long handle);
}
