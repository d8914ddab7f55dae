/* Wire format of the bus, shared by the client, the service side and the tests. Both ends are on
 * one machine, so integers are in the host's byte order. See docs/ctlbus-protocol.md. */
#ifndef CTLBUS_FRAME_H
#define CTLBUS_FRAME_H

#include <ctlbus.h>

#include <stdint.h>
#include <stdio.h>

#define CBUS_REQ_MAGIC 0x31514243u /* "CBQ1" */
#define CBUS_RSP_MAGIC 0x31524243u /* "CBR1" */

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

/* dir/name.sock into out; 0, or -1 when it does not fit. */
static inline int cbus_socket_path(char *out, size_t size, const char *dir, const char *name) {
  int n = snprintf(out, size, "%s/%s" CBUS_SOCKET_SUFFIX, dir, name);
  return n < 0 || (size_t)n >= size ? -1 : 0;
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
