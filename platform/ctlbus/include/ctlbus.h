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

/* Names: a service name is 1 to CBUS_NAME_MAX characters of A-Z a-z 0-9 _ . -, not starting with
 * '.' or '-'; a command name is 1 to CBUS_COMMAND_MAX bytes without NUL. */
#define CBUS_NAME_MAX 64
#define CBUS_COMMAND_MAX 255

/* Service side. Each call accepts NULL for svc and then fails (-1) or does nothing. */

/* Blocks signo in the calling thread (call it on the main thread before any thread starts) and has
 * cb run with it on a bus thread while a service made with CBUS_F_SIGNALS is in cbus_start.
 * A NULL cb discards the signal. Returns 0, or -1 (errno set) for a signal that cannot be taken
 * this way or when its descriptor cannot be made; the thread's mask is then as it was. */
int cbus_signal(int signo, cbus_signal_cb cb);
/* workers: request threads (1 to 256); while every one is in a handler and none has finished one
 * for 2 ms, more are started, up to 64 in all (or workers), and end once idle. flags: CBUS_F_*. NULL (errno set, reason on standard
 * error) on a bad argument or when a live service holds the name. */
cbus_service *cbus_create(const char *name, int workers, uint64_t flags, cbus_handler handler);
/* Serves until cbus_stop, then lets requests in progress finish and returns 0; -1 when svc cannot
 * start (already started, or no threads). */
int cbus_start(cbus_service *svc);
/* Extension: cb(arg) runs once, on the thread of cbus_start, when every thread of svc has started
 * and requests are taken; not when the start fails. Set it before cbus_start. Returns 0, or -1
 * (EINVAL: no svc; EBUSY: once started). */
typedef void (*cbus_serving_cb)(void *arg);
int cbus_set_serving_cb(cbus_service *svc, cbus_serving_cb cb, void *arg);
/* From any thread. From one of svc's request threads it marks the stop and returns; from any other
 * thread it also waits until every request thread has finished its requests. Returns 0. */
int cbus_stop(cbus_service *svc);
/* After cbus_start has returned (or instead of it): closes the socket and frees svc. */
void cbus_free(cbus_service *svc);

/* Limits of a service, changed with cbus_set_limits before cbus_start. */
#define CBUS_MAX_REQUEST_DEFAULT (1024u * 1024u)       /* request body, bytes */
#define CBUS_MAX_REPLY_DEFAULT (16u * 1024u * 1024u)   /* reply body, bytes; also the most allowed */
#define CBUS_REQUEST_TIMEOUT_DEFAULT 5000              /* ms */
#define CBUS_MAX_CONNECTIONS_DEFAULT 1024
#define CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT 256
#define CBUS_MAX_QUEUED_EVENTS_DEFAULT 256
#define CBUS_SUBSCRIBER_TIMEOUT_DEFAULT 5000           /* ms */
#define CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT 256   /* in the slots kept for root: half of those */
#define CBUS_MAX_UNSENT_BYTES_DEFAULT (128ull * 1024 * 1024)
#define CBUS_MAX_UNSENT_BYTES_PER_UID_DEFAULT (32ull * 1024 * 1024)
typedef struct cbus_limits {
  uint64_t max_request;   /* larger request bodies are refused */
  uint64_t max_reply;     /* cbus_io_write and cbus_io_realloc fail beyond this */
  int request_timeout_ms; /* a request must arrive whole within this; a reply must be taken within it */
  int max_connections;    /* connections the service holds at once; more are refused at accept */
  /* connections one uid other than root holds at once; more of that uid are refused at accept.
   * Peers other than root together never hold the last max_connections / 16 slots. */
  int max_connections_per_uid;
  /* events waiting for one subscriber; a newer event finding the queue full is dropped and counted */
  int max_queued_events;
  /* a subscriber whose queue stays full this long without it taking an event is cut */
  int subscriber_timeout_ms;
  /* connections one process of any uid, root too, holds at once; more of it are refused at accept */
  int max_connections_per_process;
  /* bytes of replies that the bus holds because their clients have not taken them: in all, and
   * for one uid other than root. A reply of more than 64 KiB that would go past either is refused
   * (the client gets "too many reply bytes waiting") and cbus_reply returns -1. */
  uint64_t max_unsent_bytes;
  uint64_t max_unsent_bytes_per_uid;
} cbus_limits;
/* Fields left 0 keep their value. Returns 0, or -1 (EINVAL out of range, EBUSY once started). */
int cbus_set_limits(cbus_service *svc, const cbus_limits *limits);

/* Queues an event for every subscriber of svc that asked for this name (or for every event), from
 * any thread, without waiting: the service's events thread sends it. A subscriber whose queue is
 * full loses it and is told how many it lost. event: 1 to CBUS_COMMAND_MAX bytes without NUL; data
 * (len bytes, at most max_reply) is JSON by convention. Returns the number of subscribers it was
 * queued for, or -1 (EINVAL: bad arguments; ESHUTDOWN: svc is stopping). */
int cbus_publish(cbus_service *svc, const char *event, const char *data, uint64_t len);

/* Request I/O handle. */
/* The body, NUL-terminated, and its length in *len (0: no body); never NULL for a valid io. */
const char *cbus_io_read(cbus_io *io, uint64_t *len);
/* Sets the reply's length to size (new bytes are zero); 0 empties it. Returns 0, or -1 past the cap. */
int cbus_io_realloc(cbus_io *io, uint64_t size);
/* Appends to the reply. Returns the reply's length after it (1 if that is 0), or 0 on failure
 * (no memory, or past the reply cap; the reply is then unchanged). */
uint64_t cbus_io_write(cbus_io *io, const char *data, uint64_t len);
/* Sends what the handle holds, possibly nothing, as the reply. Once per request: a second call
 * sends nothing and returns -1. Returns 0, or -1 when the requester is gone or the reply was
 * refused for the bytes of replies already waiting (see cbus_limits). */
int cbus_reply(cbus_io *io);
/* Frees the handle; the descriptor stays the handler's to close. */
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

/* Subscriptions: a long-lived connection on which the service sends events. */
typedef struct cbus_sub cbus_sub;
typedef struct cbus_event {
  const char *name; /* NUL-terminated; "" for a frame that only reports lost events */
  const char *data; /* len bytes with a NUL after them */
  size_t len;
  uint64_t dropped; /* events lost since the previous one this subscriber got */
} cbus_event;

/* Subscribes to the events named event (NULL or "": every event) and waits up to timeout_ms
 * (<= 0: forever) for the service to take the subscription. On CBUS_OK *sub is set. */
int cbus_subscribe(const char *service, const char *event, int timeout_ms, cbus_sub **sub);
/* The connection's descriptor, to wait for with poll (readable: cbus_sub_next has something). */
int cbus_sub_fd(const cbus_sub *sub);
/* The next event into *ev (valid until the next call). timeout_ms < 0 waits forever, 0 not at all.
 * CBUS_ERR_TIMEOUT: none yet; CBUS_ERR_NO_SERVICE: the service stopped; CBUS_ERR_NO_REPLY: the
 * service closed the connection (it was cut for not taking events). */
int cbus_sub_next(cbus_sub *sub, int timeout_ms, cbus_event *ev);
void cbus_sub_close(cbus_sub *sub);
/* Subscribes and calls cb for each event until cb returns non-zero (then CBUS_OK) or the
 * subscription ends (the status of cbus_sub_next). */
typedef int (*cbus_event_cb)(const cbus_event *ev, void *arg);
int cbus_listen(const char *service, const char *event, int timeout_ms, cbus_event_cb cb, void *arg);

/* Text of a cbus_status, for messages. */
const char *cbus_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif
