// Frames to the client, the request handle and its reply; one send loop serves every writer.
#include "service_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace cbusd {

void send_frame(int fd, uint32_t kind, const char *data, size_t len) {
  cbus_rsp_hdr hdr{CBUS_RSP_MAGIC, kind, len};
  iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<char *>(data), len}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t ignored = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

// A refusal fits in an empty socket buffer, so it is sent without waiting, then fd is closed.
void refuse(int fd, uint32_t kind, const char *reason) {
  send_frame(fd, kind, reason, strlen(reason));
  close(fd);
}

// The one send loop: sends data[*off, len) without blocking and moves *off on.
sent send_some(int fd, const char *data, size_t len, size_t *off) {
  while (*off < len) {
    ssize_t n = send(fd, data + *off, len - *off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN ? sent::again : sent::gone;
  }
  return sent::all;
}

void flush_reply(worker *w, conn *c) {
  if (send_some(c->fd, c->out, c->out_len, &c->out_off) != sent::again) close_conn(w, c);
}

bool grow_reply(cbus_io *io, uint64_t need) {
  if (need <= io->out_cap && io->out) return true;
  uint64_t cap = std::max<uint64_t>({need, io->out_cap * 2, 4096 - sizeof(cbus_rsp_hdr)});
  cap = std::min(cap, io->max_reply);
  char *p = static_cast<char *>(realloc(io->out, sizeof(cbus_rsp_hdr) + cap));
  if (!p) return false;
  io->out = p;
  io->out_cap = cap;
  return true;
}

// The socket took part of a reply. On a request thread of the service the rest is sent by its
// event loop through a duplicate of fd, so the handler returns at once; elsewhere it is sent here.
int send_rest(cbus_io *io, size_t off, size_t total) {
  cbus_service *svc = io->svc;
  int64_t deadline = now_ns() + int64_t(svc->limits.request_timeout_ms) * 1000000;
  worker *w = tls_worker;
  if (w && w->svc == svc) {
    int dup_fd = fcntl(io->fd, F_DUPFD_CLOEXEC, 0);
    conn *c = dup_fd >= 0 ? new (std::nothrow) conn : nullptr;
    if (c) {
      c->fd = dup_fd;
      c->deadline = deadline;
      c->sending = true;
      c->out = io->out;
      c->out_len = total;
      c->out_off = off;
      ucred cr{};
      socklen_t len = sizeof cr;
      if (getsockopt(dup_fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) c->pid = cr.pid, c->uid = cr.uid;
      if (watch(w, c, EPOLLOUT)) {
        io->out = nullptr;
        io->out_len = io->out_cap = 0;
        hold_slot(svc, c->uid);
        link_sorted(w->conns, c);
        return 0;
      }
      c->out = nullptr;
      delete c;
    }
    if (dup_fd >= 0) close(dup_fd);
  }
  for (;;) {
    int64_t left = deadline - now_ns();
    if (left <= 0) return -1;
    pollfd p{io->fd, POLLOUT, 0};
    if (poll(&p, 1, int((left + 999999) / 1000000)) < 0 && errno != EINTR) return -1;
    switch (send_some(io->fd, io->out, total, &off)) {
      case sent::all: return 0;
      case sent::again: break;
      case sent::gone: return -1;
    }
  }
}

}  // namespace cbusd

using namespace cbusd;

extern "C" {

const char *cbus_io_read(cbus_io *io, uint64_t *len) {
  if (len) *len = io ? io->body_len : 0;
  if (!io) return nullptr;
  return io->body ? io->body : "";
}

int cbus_io_realloc(cbus_io *io, uint64_t size) {
  if (!io || size > io->max_reply) return -1;
  if (size > io->out_len) {
    if (!grow_reply(io, size)) return -1;
    memset(io->out + sizeof(cbus_rsp_hdr) + io->out_len, 0, size - io->out_len);
  }
  io->out_len = size;
  return 0;
}

uint64_t cbus_io_write(cbus_io *io, const char *data, uint64_t len) {
  if (!io || (!data && len) || len > io->max_reply - io->out_len) return 0;
  if (!grow_reply(io, io->out_len + len)) return 0;
  if (len) memcpy(io->out + sizeof(cbus_rsp_hdr) + io->out_len, data, len);
  io->out_len += len;
  return io->out_len ? io->out_len : 1;
}

int cbus_reply(cbus_io *io) {
  if (!io || io->replied) return -1;
  io->replied = true;
  if (!grow_reply(io, io->out_len)) {
    if (io->out_len) return -1;
    send_frame(io->fd, CBUS_RSP_REPLY, nullptr, 0);  // an empty reply needs no buffer
    return 0;
  }
  cbus_rsp_hdr hdr{CBUS_RSP_MAGIC, CBUS_RSP_REPLY, io->out_len};
  memcpy(io->out, &hdr, sizeof hdr);
  size_t total = sizeof hdr + io->out_len, off = 0;
  switch (send_some(io->fd, io->out, total, &off)) {
    case sent::all: return 0;
    case sent::again: return send_rest(io, off, total);
    case sent::gone: break;
  }
  return -1;  // the requester is gone
}

void cbus_io_free(cbus_io *io) {
  if (!io) return;
  free(io->body);
  free(io->out);
  delete io;
}

}  // extern "C"
