/* Stand-in for the runtime's host resolver. It writes what it receives, one item per line, to the file
 * named by QUORVEL_FAKE_HOSTFXR_RECORD, with what its standard descriptors were at the hand-over (fd0 to fd2:
 * the target of /proc/self/fd/N, or "closed"), prints one line to standard output (so tests can see that the
 * child's output passes through), and returns the status in QUORVEL_FAKE_HOSTFXR_STATUS (0 when unset). */
#define _XOPEN_SOURCE 700 /* readlink */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kTargetSize = 512 };

static void describe_descriptor(int fd, char target[kTargetSize]) {
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, kTargetSize - 1);
  if (n < 0) {
    strcpy(target, "closed");
  } else {
    target[n] = '\0';
  }
}

__attribute__((visibility("default"))) int hostfxr_main_startupinfo(int argc, const char** argv, const char* host_path,
                                                                    const char* dotnet_root, const char* app_path) {
  /* Before the record file is opened, which would take the number of a closed descriptor. */
  char standard[3][kTargetSize];
  for (int fd = 0; fd < 3; ++fd) describe_descriptor(fd, standard[fd]);
  const char* record_path = getenv("QUORVEL_FAKE_HOSTFXR_RECORD");
  if (record_path != NULL) {
    FILE* record = fopen(record_path, "w");
    if (record != NULL) {
      for (int fd = 0; fd < 3; ++fd) fprintf(record, "fd%d=%s\n", fd, standard[fd]);
      fprintf(record, "argc=%d\n", argc);
      for (int i = 0; i < argc; ++i) fprintf(record, "argv[%d]=%s\n", i, argv[i]);
      fprintf(record, "terminator=%s\n", argv[argc] == NULL ? "null" : "present");
      fprintf(record, "host=%s\nroot=%s\napp=%s\n", host_path, dotnet_root, app_path);
      fclose(record);
    }
  }
  printf("stand-in resolver ran\n");
  const char* status = getenv("QUORVEL_FAKE_HOSTFXR_STATUS");
  return status != NULL ? atoi(status) : 0;
}
