/* ctlbus: the appliance's command bus. A service answers requests that other processes send over a
 * Unix stream socket, one request per connection. See docs/ctlbus-protocol.md. */
#ifndef CTLBUS_H
#define CTLBUS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cbus_service cbus_service;
typedef struct cbus_io cbus_io;

/* Called once per request, on a request thread of the service. The handler owns io and fd: every
 * request ends with cbus_io_free(io), then close(fd). */
typedef void (*cbus_handler)(const char *command, cbus_io *io, int fd);
typedef void (*cbus_signal_cb)(int signo);

/* Flags of cbus_create. */
#define CBUS_F_SIGNALS 0x1u /* deliver the cbus_signal callbacks while this service runs */

/* Service side. */
int cbus_signal(int signo, cbus_signal_cb cb);
cbus_service *cbus_create(const char *name, int workers, uint64_t flags, cbus_handler handler);
int cbus_start(cbus_service *svc);
int cbus_stop(cbus_service *svc);
void cbus_free(cbus_service *svc);

/* Request I/O handle. */
const char *cbus_io_read(cbus_io *io, uint64_t *len);
int cbus_io_realloc(cbus_io *io, uint64_t size);
uint64_t cbus_io_write(cbus_io *io, const char *data, uint64_t len);
int cbus_reply(cbus_io *io);
void cbus_io_free(cbus_io *io);

/* Client side. */
enum cbus_status {
  CBUS_OK = 0,
  CBUS_ERR_NO_REPLY = -1,   /* the service closed the connection without a reply frame */
  CBUS_ERR_NO_SERVICE = -2, /* no such service, or it cannot be connected */
  CBUS_ERR_TIMEOUT = -3,
  CBUS_ERR_REFUSED = -4,    /* the service refused this peer */
  CBUS_ERR_PROTOCOL = -5,   /* malformed or oversize frame */
  CBUS_ERR_INVALID = -6,    /* bad arguments */
  CBUS_ERR_NOMEM = -7
};

/* Sends one request and waits for its reply. timeout_ms <= 0 waits forever. On CBUS_OK, *reply is a
 * malloc'd, NUL-terminated copy of the reply (free it) and *reply_len its length without the NUL. */
int cbus_call(const char *service, const char *command, const char *body, size_t body_len,
              int timeout_ms, char **reply, size_t *reply_len);

/* Text of a cbus_status, for messages. */
const char *cbus_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif
