/* Client side of the bus: one request per connection. Plain C with only the C library, so that the
 * ctlbus command starts fast. */
#define _GNU_SOURCE
#include "frame.h"

#include <velto/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { kNoDeadline = -1 };

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Milliseconds left before deadline, for poll: -1 without one, 0 once it has passed. */
static int ms_left(int64_t deadline) {
  if (deadline == kNoDeadline) return -1;
  int64_t left = deadline - now_ms();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : (int)left;
}

static int wait_for(int fd, short events, int64_t deadline) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int t = ms_left(deadline);
    if (t == 0) return CBUS_ERR_TIMEOUT;
    int n = poll(&p, 1, t);
    if (n > 0) return CBUS_OK;
    if (n < 0 && errno != EINTR) return errno == ENOMEM ? CBUS_ERR_NOMEM : CBUS_ERR_PROTOCOL;
  }
}

static int connect_status(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return CBUS_ERR_REFUSED; /* the socket's permissions keep this user out */
    case EAGAIN:
    case ETIMEDOUT: return CBUS_ERR_TIMEOUT; /* backlog full until the deadline */
    default: return CBUS_ERR_NO_SERVICE;
  }
}

static int open_connection(const char *path, int64_t deadline, int *out) {
  struct sockaddr_un addr;
  int dirfd;
  if (cbus_sockaddr(&addr, path, &dirfd) != 0) return CBUS_ERR_NO_SERVICE;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int status = errno == ENOMEM || errno == ENOBUFS ? CBUS_ERR_NOMEM : CBUS_ERR_NO_SERVICE;
    cbus_sockaddr_done(dirfd);
    return status;
  }
  int r = connect(fd, (struct sockaddr *)&addr, sizeof addr);
  if (r != 0 && errno == EAGAIN) {
    /* The backlog is full. Only a blocking connect waits for room, so wait that way, bounded by
     * the send timeout; the rest of the call does not block either way. */
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (deadline != kNoDeadline) {
      int ms = ms_left(deadline);
      struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
      if (ms == 0) tv.tv_usec = 1000; /* zero would mean no limit */
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    do {
      r = connect(fd, (struct sockaddr *)&addr, sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EISCONN) r = 0;
  }
  int saved = errno;
  cbus_sockaddr_done(dirfd);
  errno = saved;
  if (r != 0) {
    int status = connect_status(errno);
    close(fd);
    return status;
  }
  *out = fd;
  return CBUS_OK;
}

/* Sends the whole request. A service that hangs up part way has usually refused the request with
 * a frame first, so a broken pipe ends the sending and the caller reads what came back. */
static int send_request(int fd, const char *command, size_t command_len, const char *body,
                        size_t body_len, int64_t deadline) {
  struct cbus_req_hdr hdr = {CBUS_REQ_MAGIC, (uint32_t)command_len, body_len};
  struct iovec iov[3] = {{&hdr, sizeof hdr}, {(void *)command, command_len}, {(void *)body, body_len}};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = iov;
  msg.msg_iovlen = body_len ? 3 : 2;
  while (msg.msg_iovlen > 0) {
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        int status = wait_for(fd, POLLOUT, deadline);
        if (status != CBUS_OK) return status;
        continue;
      }
      return errno == EPIPE || errno == ECONNRESET ? CBUS_OK : CBUS_ERR_NO_REPLY;
    }
    size_t left = (size_t)n;
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
      left -= msg.msg_iov->iov_len;
      msg.msg_iov++;
      msg.msg_iovlen--;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov->iov_base = (char *)msg.msg_iov->iov_base + left;
      msg.msg_iov->iov_len -= left;
    }
  }
  return CBUS_OK;
}

/* Reads up to size bytes; *got 0 at the end of the stream. */
static int read_some(int fd, char *buf, size_t size, int64_t deadline, size_t *got) {
  for (;;) {
    ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n >= 0) {
      *got = (size_t)n;
      return CBUS_OK;
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) {
      *got = 0;
      return CBUS_OK;
    }
    if (errno != EAGAIN) return CBUS_ERR_PROTOCOL;
    int status = wait_for(fd, POLLIN, deadline);
    if (status != CBUS_OK) return status;
  }
}

static int read_response(int fd, int64_t deadline, char **reply, size_t *reply_len) {
  char buf[sizeof(struct cbus_rsp_hdr) + 4096];
  size_t have = 0;
  /* The answer cannot be there yet: wait before the first read. */
  int status = wait_for(fd, POLLIN, deadline);
  if (status != CBUS_OK) return status;
  while (have < sizeof(struct cbus_rsp_hdr)) {
    size_t n;
    status = read_some(fd, buf + have, sizeof buf - have, deadline, &n);
    if (status != CBUS_OK) return status;
    if (n == 0) return have == 0 ? CBUS_ERR_NO_REPLY : CBUS_ERR_PROTOCOL;
    have += n;
  }
  struct cbus_rsp_hdr hdr;
  memcpy(&hdr, buf, sizeof hdr);
  if (hdr.magic != CBUS_RSP_MAGIC) return CBUS_ERR_PROTOCOL;
  if (hdr.kind != CBUS_RSP_REPLY) return cbus_refusal_status(hdr.kind);
  if (hdr.len > CBUS_MAX_REPLY_DEFAULT) return CBUS_ERR_PROTOCOL;
  size_t len = (size_t)hdr.len;
  char *out = malloc(len + 1);
  if (!out) return CBUS_ERR_NOMEM;
  size_t done = have - sizeof hdr;
  if (done > len) done = len; /* bytes past the frame are not ours */
  memcpy(out, buf + sizeof hdr, done);
  while (done < len) {
    size_t n;
    status = read_some(fd, out + done, len - done, deadline, &n);
    if (status == CBUS_OK && n == 0) status = CBUS_ERR_PROTOCOL;
    if (status != CBUS_OK) {
      free(out);
      return status;
    }
    done += n;
  }
  out[len] = '\0';
  *reply = out;
  *reply_len = len;
  return CBUS_OK;
}

int cbus_call(const char *service, const char *command, const char *body, size_t body_len,
              int timeout_ms, char **reply, size_t *reply_len) {
  if (reply) *reply = NULL;
  if (reply_len) *reply_len = 0;
  if (!reply || !reply_len || !cbus_name_ok(service) || !command || (!body && body_len))
    return CBUS_ERR_INVALID;
  size_t command_len = strlen(command);
  if (command_len == 0 || command_len > CBUS_COMMAND_MAX) return CBUS_ERR_INVALID;
  char path[CBUS_PATH_MAX];
  if (cbus_socket_path(path, sizeof path, VELTO_CTLBUS_DIR, service) != 0) return CBUS_ERR_INVALID;

  int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : kNoDeadline;
  int fd;
  int status = open_connection(path, deadline, &fd);
  if (status != CBUS_OK) return status;
  status = send_request(fd, command, command_len, body, body_len, deadline);
  if (status == CBUS_OK) status = read_response(fd, deadline, reply, reply_len);
  close(fd);
  return status;
}

/* Subscriptions. The events arrive in a buffer that grows to the largest frame. */
struct cbus_sub {
  int fd;
  char *buf;
  size_t cap, have, used; /* bytes [used, have) not yet handed out */
  char *name;             /* the last event's name, NUL-terminated */
};

int cbus_subscribe(const char *service, const char *event, int timeout_ms, cbus_sub **sub) {
  if (sub) *sub = NULL;
  size_t event_len = event ? strlen(event) : 0;
  if (!sub || !cbus_name_ok(service) || event_len > CBUS_COMMAND_MAX) return CBUS_ERR_INVALID;
  char path[CBUS_PATH_MAX];
  if (cbus_socket_path(path, sizeof path, VELTO_CTLBUS_DIR, service) != 0) return CBUS_ERR_INVALID;
  int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : kNoDeadline;
  cbus_sub *s = calloc(1, sizeof *s);
  if (!s) return CBUS_ERR_NOMEM;
  int status = open_connection(path, deadline, &s->fd);
  if (status != CBUS_OK) {
    free(s);
    return status;
  }
  struct cbus_req_hdr hdr = {CBUS_SUB_MAGIC, (uint32_t)event_len, 0};
  struct iovec iov[2] = {{&hdr, sizeof hdr}, {(void *)event, event_len}};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = iov;
  msg.msg_iovlen = event_len ? 2 : 1;
  /* At most 271 bytes into a new connection: they fit without waiting. */
  ssize_t n;
  do {
    n = sendmsg(s->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EPIPE && errno != ECONNRESET) status = CBUS_ERR_NO_REPLY;
  /* The service takes the subscription with an empty reply, or refuses it. Events may follow in
   * the same read: they stay in the buffer. */
  if (status == CBUS_OK && !(s->buf = malloc(s->cap = 4096))) status = CBUS_ERR_NOMEM;
  while (status == CBUS_OK && s->have < sizeof(struct cbus_rsp_hdr)) {
    size_t got = 0;
    status = read_some(s->fd, s->buf + s->have, s->cap - s->have, deadline, &got);
    if (status == CBUS_OK && got == 0) status = s->have ? CBUS_ERR_PROTOCOL : CBUS_ERR_NO_REPLY;
    s->have += got;
  }
  if (status == CBUS_OK) {
    struct cbus_rsp_hdr rh;
    memcpy(&rh, s->buf, sizeof rh);
    if (rh.magic != CBUS_RSP_MAGIC) status = CBUS_ERR_PROTOCOL;
    else if (rh.kind != CBUS_RSP_REPLY) status = cbus_refusal_status(rh.kind);
    else if (rh.len != 0) status = CBUS_ERR_PROTOCOL;
    s->used = sizeof rh;
  }
  if (status != CBUS_OK) {
    free(s->buf);
    close(s->fd);
    free(s);
    return status;
  }
  *sub = s;
  return CBUS_OK;
}

int cbus_sub_fd(const cbus_sub *sub) { return sub ? sub->fd : -1; }

/* A whole frame at buf[used]: its length, 0 when not whole yet, or a negative status. */
static long long whole_frame(const cbus_sub *s, size_t *frame_len) {
  size_t avail = s->have - s->used;
  const char *p = s->buf + s->used;
  uint32_t magic;
  if (avail < sizeof magic) return 0;
  memcpy(&magic, p, sizeof magic);
  if (magic == CBUS_RSP_MAGIC) {
    /* The service ends the subscription with a refusal frame, "shutting down" when it stops. */
    if (avail < sizeof(struct cbus_rsp_hdr)) return 0;
    struct cbus_rsp_hdr rh;
    memcpy(&rh, p, sizeof rh);
    return rh.kind == CBUS_RSP_REPLY ? CBUS_ERR_PROTOCOL : cbus_refusal_status(rh.kind);
  }
  if (magic != CBUS_EVT_MAGIC) return CBUS_ERR_PROTOCOL;
  struct cbus_evt_hdr eh;
  if (avail < sizeof eh) return 0;
  memcpy(&eh, p, sizeof eh);
  if (eh.name_len > CBUS_COMMAND_MAX || eh.len > CBUS_MAX_REPLY_DEFAULT) return CBUS_ERR_PROTOCOL;
  *frame_len = sizeof eh + eh.name_len + (size_t)eh.len;
  return avail >= *frame_len ? 1 : 0;
}

int cbus_sub_next(cbus_sub *s, int timeout_ms, cbus_event *ev) {
  if (!s || !ev) return CBUS_ERR_INVALID;
  int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : timeout_ms == 0 ? 0 : kNoDeadline;
  for (;;) {
    size_t frame_len = 0;
    long long r = whole_frame(s, &frame_len);
    if (r < 0) return (int)r;
    if (r > 0) {
      struct cbus_evt_hdr eh;
      char *p = s->buf + s->used;
      memcpy(&eh, p, sizeof eh);
      free(s->name);
      s->name = malloc(eh.name_len + 1);
      if (!s->name) return CBUS_ERR_NOMEM;
      memcpy(s->name, p + sizeof eh, eh.name_len);
      s->name[eh.name_len] = '\0';
      /* The data moves back over its header's last bytes so that a NUL fits after it. */
      char *data = p + sizeof eh + eh.name_len;
      memmove(p, data, (size_t)eh.len);
      p[eh.len] = '\0';
      s->used += frame_len;
      ev->name = s->name;
      ev->data = p;
      ev->len = (size_t)eh.len;
      ev->dropped = eh.dropped;
      return CBUS_OK;
    }
    /* Not whole: keep what is left at the front and read more. */
    if (s->used > 0) {
      memmove(s->buf, s->buf + s->used, s->have - s->used);
      s->have -= s->used;
      s->used = 0;
    }
    size_t want = frame_len ? frame_len : sizeof(struct cbus_evt_hdr);
    if (want < 4096) want = 4096;
    if (s->cap < want) {
      char *grown = realloc(s->buf, want);
      if (!grown) return CBUS_ERR_NOMEM;
      s->buf = grown;
      s->cap = want;
    }
    ssize_t n = recv(s->fd, s->buf + s->have, s->cap - s->have, MSG_DONTWAIT);
    if (n > 0) {
      s->have += (size_t)n;
      continue;
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return CBUS_ERR_NO_REPLY;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return CBUS_ERR_PROTOCOL;
    if (deadline == 0) return CBUS_ERR_TIMEOUT;
    int status = wait_for(s->fd, POLLIN, deadline);
    if (status != CBUS_OK) return status;
  }
}

void cbus_sub_close(cbus_sub *s) {
  if (!s) return;
  close(s->fd);
  free(s->buf);
  free(s->name);
  free(s);
}

int cbus_listen(const char *service, const char *event, int timeout_ms, cbus_event_cb cb, void *arg) {
  if (!cb) return CBUS_ERR_INVALID;
  cbus_sub *s;
  int status = cbus_subscribe(service, event, timeout_ms, &s);
  if (status != CBUS_OK) return status;
  cbus_event ev;
  while ((status = cbus_sub_next(s, -1, &ev)) == CBUS_OK && cb(&ev, arg) == 0) {
  }
  cbus_sub_close(s);
  return status;
}

const char *cbus_strerror(int status) {
  switch (status) {
    case CBUS_OK: return "ok";
    case CBUS_ERR_NO_REPLY: return "no reply";
    case CBUS_ERR_NO_SERVICE: return "no such service or cannot connect";
    case CBUS_ERR_TIMEOUT: return "timed out";
    case CBUS_ERR_REFUSED: return "refused by the service";
    case CBUS_ERR_PROTOCOL: return "malformed or oversize frame";
    case CBUS_ERR_INVALID: return "invalid argument";
    case CBUS_ERR_NOMEM: return "out of memory";
    default: return "unknown status";
  }
}
