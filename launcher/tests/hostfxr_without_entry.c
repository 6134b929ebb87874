/* A loadable library that lacks hostfxr_main_startupinfo. */
__attribute__((visibility("default"))) int hostfxr_initialize_for_app(void) { return 0; }
