package net.quorvel.app;

import android.os.Bundle;
import org.qtproject.qt.android.bindings.QtActivity;

// The one activity: Qt runs the user interface in it; the native side asks for the notification permission and,
// once, for the battery-optimisation exemption.
public class MainActivity extends QtActivity {
    static {
        NativeBridge.ensureLoaded();
    }

    // The native activity, made with this object: it is the current one from here on.
    private long nativeHandle = nativeCreate(this);

    @Override
    public void onCreate(Bundle savedInstanceState) {
        super.onCreate(savedInstanceState);
        nativeOnCreate(nativeHandle);
    }

    @Override
    protected void onDestroy() {
        long handle = nativeHandle;
        nativeHandle = 0;
        nativeOnDestroy(handle);
        super.onDestroy();
    }

    private static native long nativeCreate(MainActivity activity);

    private static native void nativeOnCreate(long handle);

    private static native void nativeOnDestroy(long handle);
}
