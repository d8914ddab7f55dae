/* A command bus library without subscriptions: cbus_call and cbus_strerror of the real library,
 * which is opened by its path and kept out of the global scope, so that a program on this one
 * finds no cbus_subscribe. Same soname as the real library, for LD_LIBRARY_PATH. */
#define _GNU_SOURCE
#include <ctlbus.h>
#include <dlfcn.h>
#include <stdlib.h>

static void *real_symbol(const char *name) {
  static void *lib;
  if (!lib) lib = dlopen(REAL_CTLBUS, RTLD_NOW | RTLD_LOCAL);
  if (!lib) abort();
  void *sym = dlsym(lib, name);
  if (!sym) abort();
  return sym;
}

int cbus_call(const char *service, const char *command, const char *body, size_t body_len, int timeout_ms,
              char **reply, size_t *reply_len) {
  int (*call)(const char *, const char *, const char *, size_t, int, char **, size_t *) =
      (int (*)(const char *, const char *, const char *, size_t, int, char **, size_t *))real_symbol("cbus_call");
  return call(service, command, body, body_len, timeout_ms, reply, reply_len);
}

const char *cbus_strerror(int status) {
  const char *(*text)(int) = (const char *(*)(int))real_symbol("cbus_strerror");
  return text(status);
}
