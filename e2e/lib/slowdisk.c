// A slow disk for the program under test, put in front of the C library with LD_PRELOAD: while the file named
// by QM_SLOWDISK_SWITCH exists, each of the calls named in QM_SLOWDISK_OPS (a comma list of fsync, fdatasync,
// rename, unlink, remove) on a path under QM_SLOWDISK_DIR waits QM_SLOWDISK_MS milliseconds, as a network home
// folder or a failing USB disk holds them; only in the process whose program name is QM_SLOWDISK_PROGRAM.
// The call itself is made first: the change is on the disk when the wait begins, as with a sync that has
// written but not yet answered. Every held call is written as one line to QM_SLOWDISK_LOG:
// "<op> <main|worker> <path>", "main" when the calling thread is the process's first one.
//
//   cc -shared -fPIC -O2 -o slowdisk.so slowdisk.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern char* program_invocation_short_name;

static int enabled(const char* op) {
  const char* program = getenv("QM_SLOWDISK_PROGRAM");
  if (program && strcmp(program, program_invocation_short_name) != 0) return 0;
  const char* ops = getenv("QM_SLOWDISK_OPS");
  if (!ops) return 0;
  const size_t n = strlen(op);
  for (const char* p = ops; (p = strstr(p, op)) != NULL; p += n)
    if ((p == ops || p[-1] == ',') && (p[n] == ',' || p[n] == '\0')) return 1;
  return 0;
}

static int under_dir(const char* path) {
  const char* dir = getenv("QM_SLOWDISK_DIR");
  if (!dir || !path) return 0;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// The absolute form of a path as given (relative to the working folder).
static void absolute(const char* path, char* out, size_t size) {
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  snprintf(out, size, "%s/%s", cwd, path);
}

static void hold(const char* op, const char* path) {
  const char* sw = getenv("QM_SLOWDISK_SWITCH");
  if (!sw || access(sw, F_OK) != 0 || !enabled(op) || !under_dir(path)) return;
  const int saved = errno;
  const char* log = getenv("QM_SLOWDISK_LOG");
  if (log) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const int main_thread = syscall(SYS_gettid) == getpid();
      dprintf(fd, "%s %s %s\n", op, main_thread ? "main" : "worker", path);
      close(fd);
    }
  }
  const char* ms = getenv("QM_SLOWDISK_MS");
  const long wait = ms ? atol(ms) : 0;
  struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  errno = saved;
}

static void hold_fd(const char* op, int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  hold(op, target);
}

typedef int (*fd_call)(int);
typedef int (*path_call)(const char*);
typedef int (*two_paths_call)(const char*, const char*);

#define REAL(name, type)         \
  static type real_##name;       \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

int fsync(int fd) {
  REAL(fsync, fd_call);
  const int r = real_fsync(fd);
  hold_fd("fsync", fd);
  return r;
}

int fdatasync(int fd) {
  REAL(fdatasync, fd_call);
  const int r = real_fdatasync(fd);
  hold_fd("fdatasync", fd);
  return r;
}

int rename(const char* from, const char* to) {
  REAL(rename, two_paths_call);
  char path[PATH_MAX];
  absolute(to, path, sizeof path);
  const int r = real_rename(from, to);
  hold("rename", path);
  return r;
}

int unlink(const char* name) {
  REAL(unlink, path_call);
  char path[PATH_MAX];
  absolute(name, path, sizeof path);
  const int r = real_unlink(name);
  hold("unlink", path);
  return r;
}

int remove(const char* name) {
  REAL(remove, path_call);
  char path[PATH_MAX];
  absolute(name, path, sizeof path);
  const int r = real_remove(name);
  hold("remove", path);
  return r;
}
