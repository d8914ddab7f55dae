/* Wire format of the bus, shared by the client, the service side and the tests. Both ends are on
 * one machine, so integers are in the host's byte order. See docs/ctlbus-protocol.md. */
#ifndef CTLBUS_FRAME_H
#define CTLBUS_FRAME_H

#include <ctlbus.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define CBUS_REQ_MAGIC 0x31514243u /* "CBQ1" */
#define CBUS_RSP_MAGIC 0x31524243u /* "CBR1" */
#define CBUS_SUB_MAGIC 0x31534243u /* "CBS1" */
#define CBUS_EVT_MAGIC 0x31454243u /* "CBE1" */

/* Request: this header, command_len bytes of command name, body_len bytes of body. */
struct cbus_req_hdr {
  uint32_t magic;
  uint32_t command_len;
  uint64_t body_len;
};

/* Response: this header and len bytes: the reply for CBUS_RSP_REPLY, a reason text otherwise. */
struct cbus_rsp_hdr {
  uint32_t magic;
  uint32_t kind;
  uint64_t len;
};

/* Subscribe: a request header with CBUS_SUB_MAGIC, command_len 0 to CBUS_COMMAND_MAX bytes of event
 * name (0: every event) and body_len 0. Answered with an empty reply, then events on the same
 * connection until either end closes it. */

/* Event: this header, name_len bytes of event name, len bytes of data. dropped: events this
 * subscriber lost since the previous frame it got; a frame with no name only reports those. */
struct cbus_evt_hdr {
  uint32_t magic;
  uint32_t name_len;
  uint64_t len;
  uint64_t dropped;
};

enum cbus_rsp_kind {
  CBUS_RSP_REPLY = 0,
  CBUS_RSP_PEER = 1,      /* peer not allowed */
  CBUS_RSP_TOO_LARGE = 2, /* body over the service's cap */
  CBUS_RSP_DEADLINE = 3,  /* request not whole within the deadline */
  CBUS_RSP_SHUTDOWN = 4,  /* service stopping */
  CBUS_RSP_MALFORMED = 5, /* bad magic or command length */
  CBUS_RSP_BUSY = 6       /* connection limit reached, or out of memory */
};

#define CBUS_REFUSAL_MAX 256 /* longest reason text of a refusal */

#define CBUS_SOCKET_SUFFIX ".sock"

static inline int cbus_name_ok(const char *name) {
  size_t n = 0;
  if (!name) return 0;
  for (const char *p = name; *p; ++p, ++n) {
    char c = *p;
    int alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && !((c == '.' || c == '-') && p != name)) return 0;
    if (n >= CBUS_NAME_MAX) return 0;
  }
  return n > 0;
}

/* Longest socket file path; sockaddr_un holds far less, see cbus_sockaddr. */
#define CBUS_PATH_MAX 4096

/* dir/name.sock into out; 0, or -1 when it does not fit. */
static inline int cbus_socket_path(char *out, size_t size, const char *dir, const char *name) {
  int n = snprintf(out, size, "%s/%s" CBUS_SOCKET_SUFFIX, dir, name);
  return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* The address of the socket file at path. A path too long for sun_path (a deep staging root) is
 * reached through a descriptor of its folder as /proc/self/fd/N/NAME; *dirfd is then that
 * descriptor, to be closed after bind or connect, and -1 otherwise. 0, or -1 with errno set. */
static inline int cbus_sockaddr(struct sockaddr_un *addr, const char *path, int *dirfd) {
  size_t n = strlen(path);
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  *dirfd = -1;
  if (n < sizeof addr->sun_path) {
    memcpy(addr->sun_path, path, n + 1);
    return 0;
  }
  const char *slash = strrchr(path, '/');
  if (!slash || slash == path || (size_t)(slash - path) >= CBUS_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char dir[CBUS_PATH_MAX];
  memcpy(dir, path, (size_t)(slash - path));
  dir[slash - path] = '\0';
  int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int w = snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", fd, slash + 1);
  if (w < 0 || (size_t)w >= sizeof addr->sun_path) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  *dirfd = fd;
  return 0;
}

static inline void cbus_sockaddr_done(int dirfd) {
  if (dirfd >= 0) close(dirfd);
}

/* Client status for a refusal kind. */
static inline int cbus_refusal_status(uint32_t kind) {
  switch (kind) {
    case CBUS_RSP_PEER:
    case CBUS_RSP_BUSY: return CBUS_ERR_REFUSED;
    case CBUS_RSP_DEADLINE: return CBUS_ERR_TIMEOUT;
    case CBUS_RSP_SHUTDOWN: return CBUS_ERR_NO_SERVICE;
    default: return CBUS_ERR_PROTOCOL;
  }
}

#endif
