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

enum { NO_DEADLINE = -1 };

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Milliseconds left before deadline, for poll: -1 without one, 0 once it has passed. */
static int ms_left(int64_t deadline) {
  if (deadline == NO_DEADLINE) return -1;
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
    if (deadline != NO_DEADLINE) {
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

  int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : NO_DEADLINE;
  int fd;
  int status = open_connection(path, deadline, &fd);
  if (status != CBUS_OK) return status;
  status = send_request(fd, command, command_len, body, body_len, deadline);
  if (status == CBUS_OK) status = read_response(fd, deadline, reply, reply_len);
  close(fd);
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
