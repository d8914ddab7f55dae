/* Preloaded into the installed daemon by its tests: faults on demand, and a record of every
 * descriptor made without close-on-exec. Each part is switched on by its environment variable:
 *   VELTO_FAULT_THREADS      pthread_create fails with EAGAIN
 *   VELTO_FAULT_SIGNALFD     signalfd fails with EMFILE
 *   VELTO_FAULT_EPOLL        epoll_create1 fails with EMFILE
 *   VELTO_FAULT_TERM_EARLY   SIGTERM is sent to the process at the first signalfd, before it is made
 *   VELTO_FAULT_FD_AUDIT     a file to which each such descriptor is appended as "call fd what"
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* Whether the call came from a sanitizer's runtime, whose probes of memory open and close pipes of
 * their own: not the program's descriptors. */
static int from_sanitizer(const void *caller) {
  Dl_info info;
  return caller && dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "san.so");
}

static void audit_from(const void *caller, const char *call, int fd, const char *what) {
  const char *log = getenv("VELTO_FAULT_FD_AUDIT");
  if (!log || fd <= 2 || from_sanitizer(caller)) return;
  int flags = (int)syscall(SYS_fcntl, fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC)) return;
  int saved = errno;
  char line[512];
  int n = snprintf(line, sizeof line, "%s %d %s\n", call, fd, what ? what : "-");
  int out = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out >= 0) {
    if (n > 0) (void)!write(out, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(out);
  }
  errno = saved;
}

#define audit(call, fd, what) audit_from(__builtin_return_address(0), call, fd, what)

static int audited_from(const void *caller, const char *call, int fd, const char *what) {
  if (fd >= 0) audit_from(caller, call, fd, what);
  return fd;
}
#define audited(call, fd, what) audited_from(__builtin_return_address(0), call, fd, what)

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int pthread_create(pthread_t *tid, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  if (getenv("VELTO_FAULT_THREADS")) return EAGAIN;
  return REAL(pthread_create)(tid, attr, fn, arg);
}

int signalfd(int fd, const sigset_t *mask, int flags) {
  static int calls;
  if (getenv("VELTO_FAULT_SIGNALFD")) {
    errno = EMFILE;
    return -1;
  }
  if (getenv("VELTO_FAULT_TERM_EARLY") && calls++ == 0) kill(getpid(), SIGTERM);
  return audited("signalfd", REAL(signalfd)(fd, mask, flags), NULL);
}

/* The body of an open wrapper: the mode argument, present only with O_CREAT or O_TMPFILE, is taken
 * as `mode` for the call. */
#define WITH_MODE(flags, call)              \
  do {                                      \
    va_list ap;                             \
    va_start(ap, flags);                    \
    mode_t mode = mode_arg(flags, ap);      \
    va_end(ap);                             \
    return call;                            \
  } while (0)

int open(const char *path, int flags, ...) {
  WITH_MODE(flags, audited("open", REAL(open)(path, flags, mode), path));
}

int open64(const char *path, int flags, ...) {
  WITH_MODE(flags, audited("open64", REAL(open64)(path, flags, mode), path));
}

int openat(int dir, const char *path, int flags, ...) {
  WITH_MODE(flags, audited("openat", REAL(openat)(dir, path, flags, mode), path));
}

static FILE *audited_file_from(const void *caller, const char *call, FILE *f, const char *path) {
  if (f) audit_from(caller, call, fileno(f), path);
  return f;
}
#define audited_file(call, f, path) audited_file_from(__builtin_return_address(0), call, f, path)

FILE *fopen(const char *path, const char *mode) {
  return audited_file("fopen", REAL(fopen)(path, mode), path);
}

FILE *fopen64(const char *path, const char *mode) {
  return audited_file("fopen64", REAL(fopen64)(path, mode), path);
}

int socket(int domain, int type, int protocol) {
  return audited("socket", REAL(socket)(domain, type, protocol), NULL);
}

int socketpair(int domain, int type, int protocol, int sv[2]) {
  int rc = REAL(socketpair)(domain, type, protocol, sv);
  if (rc == 0) {
    audit("socketpair", sv[0], NULL);
    audit("socketpair", sv[1], NULL);
  }
  return rc;
}

int pipe(int fds[2]) {
  int rc = REAL(pipe)(fds);
  if (rc == 0) {
    audit("pipe", fds[0], NULL);
    audit("pipe", fds[1], NULL);
  }
  return rc;
}

int pipe2(int fds[2], int flags) {
  int rc = REAL(pipe2)(fds, flags);
  if (rc == 0) {
    audit("pipe2", fds[0], NULL);
    audit("pipe2", fds[1], NULL);
  }
  return rc;
}

int accept(int fd, struct sockaddr *addr, socklen_t *len) {
  return audited("accept", REAL(accept)(fd, addr, len), NULL);
}

int accept4(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
  return audited("accept4", REAL(accept4)(fd, addr, len, flags), NULL);
}

int dup(int fd) { return audited("dup", REAL(dup)(fd), NULL); }

int epoll_create(int size) { return audited("epoll_create", REAL(epoll_create)(size), NULL); }

int epoll_create1(int flags) {
  if (getenv("VELTO_FAULT_EPOLL")) {
    errno = EMFILE;
    return -1;
  }
  return audited("epoll_create1", REAL(epoll_create1)(flags), NULL);
}

int eventfd(unsigned int count, int flags) {
  return audited("eventfd", REAL(eventfd)(count, flags), NULL);
}

int inotify_init(void) { return audited("inotify_init", REAL(inotify_init)(), NULL); }

int inotify_init1(int flags) { return audited("inotify_init1", REAL(inotify_init1)(flags), NULL); }

int timerfd_create(int clock, int flags) {
  return audited("timerfd_create", REAL(timerfd_create)(clock, flags), NULL);
}
