/* The plainest client process of the bus: one "help" request to VeltoWmd with blocking calls,
 * the reply written to standard output. What a ctlbus call process is timed against. */
#define _GNU_SOURCE
#include "frame.h"

#include <velto/paths.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int move_all(int fd, char *p, size_t n, int out) {
  while (n > 0) {
    ssize_t r = out ? write(fd, p, n) : read(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

int main(void) {
  struct sockaddr_un addr;
  int dirfd;
  if (cbus_sockaddr(&addr, VELTO_CTLBUS_DIR "/VeltoWmd.sock", &dirfd) != 0) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return 2;
  cbus_sockaddr_done(dirfd);

  char request[sizeof(struct cbus_req_hdr) + 4];
  struct cbus_req_hdr req = {CBUS_REQ_MAGIC, 4, 0};
  memcpy(request, &req, sizeof req);
  memcpy(request + sizeof req, "help", 4);
  if (move_all(fd, request, sizeof request, 1) != 0) return 3;

  struct cbus_rsp_hdr rsp;
  if (move_all(fd, (char *)&rsp, sizeof rsp, 0) != 0) return 3;
  if (rsp.magic != CBUS_RSP_MAGIC || rsp.kind != CBUS_RSP_REPLY || rsp.len > (1u << 20)) return 3;
  char *reply = malloc(rsp.len + 1);
  if (!reply || move_all(fd, reply, (size_t)rsp.len, 0) != 0) return 3;
  close(fd);
  return move_all(1, reply, (size_t)rsp.len, 1) == 0 ? 0 : 1;
}
