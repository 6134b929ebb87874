/* launcher: runs a managed application through the runtime's host resolver.
 *
 *   launcher <runtime-root> <app-file> [args...]
 *
 * Finds host/fxr/<version>/libhostfxr.so below the runtime root, loads it and hands it the application
 * path and the remaining arguments; the resolver's result becomes the exit status. Before the hand-over
 * every failure is one line on standard error with its own exit status; those lines and statuses are an
 * interface the core and its tests rely on, so they must not change.
 *
 * C library and dynamic loader only.
 */
#define _XOPEN_SOURCE 700 /* realpath */

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum {
  kPathBufferSize = 4096, /* room for 4095 characters and the terminator */
  kExitNoNullDevice = 1,
  kExitUsage = 2,
  kExitPathNotFound = 3,
  kExitResolverNotFound = 4,
  kExitLoadFailed = 5,
  kExitEntryMissing = 6,
};

static const char kEntryPointName[] = "hostfxr_main_startupinfo";
static const char kEntryMissingMessage[] = "hostfxr_main_startupinfo missing\n";

typedef int (*HostfxrMainStartupinfo)(int argc, const char** argv, const char* host_path, const char* dotnet_root,
                                      const char* app_path);

/* Bionic's mallopt option that sets the heap tagging level; the managed runtime does not expect tagged
 * heap pointers, so tagging is switched off before anything else runs. */
#if defined(__BIONIC__) && defined(__ANDROID_API__) && __ANDROID_API__ >= 26
#define QUORVEL_HAS_HEAP_TAGGING_OPTION 1
static const int kHeapTaggingLevelOption = -204;
static const int kHeapTaggingOff = 0;
#endif

/* A composed path that does not fit is cut at the buffer's end, on purpose. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
static void compose_path(char buffer[kPathBufferSize], const char* format, const char* a, const char* b) {
  snprintf(buffer, kPathBufferSize, format, a, b);
}

static void disable_heap_tagging(void) {
#ifdef QUORVEL_HAS_HEAP_TAGGING_OPTION
  (void)mallopt(kHeapTaggingLevelOption, kHeapTaggingOff);
#endif
}

/* Writes the name of the first entry of fxr_dir that does not start with '.' into lib_path as
 * "<fxr_dir>/<entry>/libhostfxr.so". Returns 0 when there is no such entry or the directory cannot be
 * opened. The directory is closed before returning, so nothing is held open while loading. */
static int find_resolver_library(const char* fxr_dir, char lib_path[kPathBufferSize]) {
  DIR* dir = opendir(fxr_dir);
  if (dir == NULL) return 0;
  const struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    compose_path(lib_path, "%s/%s/libhostfxr.so", fxr_dir, entry->d_name);
    closedir(dir);
    return 1;
  }
  closedir(dir);
  return 0;
}

/* A standard descriptor that the launcher was started without (`>&-`) gets /dev/null, before anything is
 * opened: otherwise the first file the launcher or the runtime opens would take its number and receive the
 * server's output, or feed it input. Returns 0 when /dev/null cannot be opened. */
static int open_closed_standard_descriptors(void) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return 0;
    if (opened != fd) { /* not the lowest free number after all: moved into place */
      int moved = dup2(opened, fd);
      int error = errno;
      close(opened);
      errno = error;
      if (moved != fd) return 0;
    }
  }
  return 1;
}

/* The host path names the application without its extension: cut at the last '.' that follows the last
 * '/'; a dot inside a directory name is left alone. */
static void strip_extension(char* path) {
  char* last_slash = strrchr(path, '/');
  char* last_dot = strrchr(path, '.');
  if (last_dot != NULL && (last_slash == NULL || last_dot > last_slash)) *last_dot = '\0';
}

int main(int argc, char** argv) {
  disable_heap_tagging();
  if (!open_closed_standard_descriptors()) {
    fprintf(stderr, "cannot open /dev/null: %s\n", strerror(errno));
    return kExitNoNullDevice;
  }

  if (argc < 3) {
    fprintf(stderr, "usage: %s <dotnet-root> <app.dll> [args...]\n", argc > 0 && argv[0] ? argv[0] : "launcher");
    return kExitUsage;
  }

  /* The four path buffers. The fxr directory's buffer becomes the host path's once the directory is
   * closed. */
  static char root_path[kPathBufferSize];
  static char app_path[kPathBufferSize];
  static char fxr_dir[kPathBufferSize];
  static char lib_path[kPathBufferSize];

  if (realpath(argv[1], root_path) == NULL) {
    fprintf(stderr, "dotnet root not found: %s\n", argv[1]);
    return kExitPathNotFound;
  }
  if (realpath(argv[2], app_path) == NULL) {
    fprintf(stderr, "app not found: %s\n", argv[2]);
    return kExitPathNotFound;
  }

  compose_path(fxr_dir, "%s/host/fxr", root_path, "");
  if (!find_resolver_library(fxr_dir, lib_path)) {
    fprintf(stderr, "hostfxr not found under %s\n", root_path);
    return kExitResolverNotFound;
  }

  void* library = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    const char* error = dlerror();
    fprintf(stderr, "dlopen failed: %s\n", error ? error : "");
    return kExitLoadFailed;
  }

  /* POSIX guarantees that dlsym's object pointer converts to a function pointer. */
  HostfxrMainStartupinfo startup = (HostfxrMainStartupinfo)dlsym(library, kEntryPointName);
  if (startup == NULL) {
    fputs(kEntryMissingMessage, stderr);
    return kExitEntryMissing;
  }

  char* host_path = fxr_dir;
  compose_path(host_path, "%s%s", app_path, "");
  strip_extension(host_path);

  /* argc - 1 slots: the host path, arguments 3.., and a null terminator. The application file itself
   * travels as the application path, not in the vector. The vector lives until the process ends; a
   * static pointer keeps it reachable for leak checkers. */
  static const char** app_argv;
  app_argv = calloc((size_t)argc - 1, sizeof *app_argv);
  if (app_argv == NULL) return EXIT_FAILURE;
  app_argv[0] = host_path;
  for (int i = 3; i < argc; ++i) app_argv[i - 2] = argv[i];

  setvbuf(stdout, NULL, _IOLBF, 0);

  /* The library and the vector stay until the process ends. */
  return startup(argc - 2, app_argv, host_path, root_path, app_path);
}
