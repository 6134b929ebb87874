package net.quorvel.app;

import org.qtproject.qt.android.bindings.QtApplication;

// The application object: the native host is made ready (log file, platform services, service container) before
// Qt's own creation and before any activity, service or receiver of the package runs.
public class HostApplication extends QtApplication {
    @Override
    public void onCreate() {
        NativeBridge.ensureLoaded();
        nativeOnCreate(this);
        super.onCreate();
    }

    private static native void nativeOnCreate(HostApplication application);
}
