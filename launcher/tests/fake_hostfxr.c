/* Stand-in for the runtime's host resolver. It writes what it receives, one item per line, to the file
 * named by QUORVEL_FAKE_HOSTFXR_RECORD, prints one line to standard output (so tests can see that the
 * child's output passes through), and returns the status in QUORVEL_FAKE_HOSTFXR_STATUS (0 when unset). */
#include <stdio.h>
#include <stdlib.h>

__attribute__((visibility("default"))) int hostfxr_main_startupinfo(int argc, const char **argv,
                                                                    const char *host_path,
                                                                    const char *dotnet_root,
                                                                    const char *app_path) {
  const char *record_path = getenv("QUORVEL_FAKE_HOSTFXR_RECORD");
  if (record_path != NULL) {
    FILE *record = fopen(record_path, "w");
    if (record != NULL) {
      fprintf(record, "argc=%d\n", argc);
      for (int i = 0; i < argc; ++i) fprintf(record, "argv[%d]=%s\n", i, argv[i]);
      fprintf(record, "terminator=%s\n", argv[argc] == NULL ? "null" : "present");
      fprintf(record, "host=%s\nroot=%s\napp=%s\n", host_path, dotnet_root, app_path);
      fclose(record);
    }
  }
  printf("stand-in resolver ran\n");
  const char *status = getenv("QUORVEL_FAKE_HOSTFXR_STATUS");
  return status != NULL ? atoi(status) : 0;
}
