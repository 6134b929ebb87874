package net.quorvel.app;

import android.content.BroadcastReceiver;
import android.content.Context;
import android.content.Intent;

// Registered for the device's start-up and for an update of this package: resumes the last profile when the user
// asked for that. The action is not examined.
public class StartupReceiver extends BroadcastReceiver {
    static {
        NativeBridge.ensureLoaded();
    }

    @Override
    public void onReceive(Context context, Intent intent) {
        nativeOnReceive(context);
    }

    private static native void nativeOnReceive(Context context);
}
