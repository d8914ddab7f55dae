// Frames to the client, the request handle and its reply; one send loop serves every writer.
#include "service_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velto::bus {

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

namespace {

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

// A reply buffer of old_size bytes made new_size (p null: a new one), its contents kept as far as
// they fit. Large ones are mappings of their own (see kMappedBuffer). Null on failure, p kept.
char *reply_buffer_resize(char *p, size_t old_size, size_t new_size) {
  if (!p) old_size = 0;
  if (new_size < kMappedBuffer && old_size < kMappedBuffer)
    return static_cast<char *>(realloc(p, std::max<size_t>(new_size, 1)));
  if (new_size >= kMappedBuffer && old_size >= kMappedBuffer) {
    // Smaller: the pages past the end go. (Not mremap, which sanitizers do not follow.)
    const size_t page = size_t(sysconf(_SC_PAGESIZE)), have = (old_size + page - 1) / page * page,
                 keep = (new_size + page - 1) / page * page;
    if (keep <= have) {
      if (keep < have) munmap(p + keep, have - keep);
      return p;
    }
  }
  char *q;
  if (new_size >= kMappedBuffer) {
    void *m = mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    q = m == MAP_FAILED ? nullptr : static_cast<char *>(m);
  } else {
    q = static_cast<char *>(malloc(std::max<size_t>(new_size, 1)));
  }
  if (!q) return nullptr;
  if (p) memcpy(q, p, std::min(old_size, new_size));
  reply_buffer_free(p, old_size);
  return q;
}

}  // namespace

void reply_buffer_free(char *p, size_t size) {
  if (!p) return;
  if (size < kMappedBuffer) free(p);
  else munmap(p, size);
}

void flush_reply(worker *w, conn *c) {
  if (send_some(c->fd, c->out, c->out_len, &c->out_off) != sent::again) close_conn(w, c);
}

namespace {

bool grow_reply(cbus_io *io, uint64_t need) {
  if (need <= io->out_cap && io->out) return true;
  uint64_t cap = std::max<uint64_t>({need, io->out_cap * 2, 4096 - sizeof(cbus_rsp_hdr)});
  cap = std::min(cap, io->max_reply);
  char *p = reply_buffer_resize(io->out, sizeof(cbus_rsp_hdr) + io->out_cap, sizeof(cbus_rsp_hdr) + cap);
  if (!p) return false;
  io->out = p;
  io->out_cap = cap;
  return true;
}

// The socket took part of a reply. On a request thread of the service the rest is sent by its
// event loop through a duplicate of fd, so the handler returns at once; elsewhere it is sent here.
// held: the reply's slot and bytes are counted already (a large reply, counted before it is sent).
int send_rest(cbus_io *io, size_t off, size_t total, bool held) {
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
      c->pid = io->pid;
      c->uid = io->uid;
      if (watch(w, c, EPOLLOUT)) {
        // Only what is sent is kept: a buffer grown by doubling holds up to twice that.
        size_t size = sizeof(cbus_rsp_hdr) + io->out_cap;
        if (char *fit = reply_buffer_resize(io->out, size, total)) io->out = fit, size = total;
        c->out = io->out;
        c->out_size = size;
        c->out_len = total;
        c->out_off = off;
        c->unsent = total;
        io->out = nullptr;
        io->out_len = io->out_cap = 0;
        if (!held) hold_slot(svc, c->uid, c->pid, total, false, nullptr, 0);
        link_sorted(w->conns, c);
        return 0;
      }
      delete c;
    }
    if (dup_fd >= 0) close(dup_fd);
  }
  int result = -1;
  for (bool waiting = true; waiting;) {
    int64_t left = deadline - now_ns();
    if (left <= 0) break;
    pollfd p{io->fd, POLLOUT, 0};
    if (poll(&p, 1, int((left + 999999) / 1000000)) < 0 && errno != EINTR) break;
    switch (send_some(io->fd, io->out, total, &off)) {
      case sent::all: result = 0; waiting = false; break;
      case sent::again: break;
      case sent::gone: waiting = false; break;
    }
  }
  if (held) give_slot(svc, io->uid, io->pid, total);
  return result;
}

}  // namespace

}  // namespace velto::bus

using namespace velto::bus;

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
  // A large reply whose rest the event loop would keep is counted before a byte of it goes, so
  // that over a cap of replies waiting the client gets a whole refusal rather than half a reply.
  cbus_service *svc = io->svc;
  bool held = false;
  if (total > kSmallReply && tls_worker && tls_worker->svc == svc) {
    char reason[CBUS_REFUSAL_MAX];
    if (!hold_slot(svc, io->uid, io->pid, total, true, reason, sizeof reason)) {
      send_frame(io->fd, CBUS_RSP_BUSY, reason, strlen(reason));
      return -1;
    }
    held = true;
  }
  switch (send_some(io->fd, io->out, total, &off)) {
    case sent::all:
      if (held) give_slot(svc, io->uid, io->pid, total);
      return 0;
    case sent::again: return send_rest(io, off, total, held);
    case sent::gone: break;
  }
  if (held) give_slot(svc, io->uid, io->pid, total);
  return -1;  // the requester is gone
}

void cbus_io_free(cbus_io *io) {
  if (!io) return;
  free(io->body);
  reply_buffer_free(io->out, sizeof(cbus_rsp_hdr) + io->out_cap);
  delete io;
}

}  // extern "C"
