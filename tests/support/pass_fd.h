// Handing a descriptor to another process over a Unix socket (SCM_RIGHTS), for tests and
// benchmarks that make connections in short-lived children and hold them in one process.
#ifndef VELTO_PASS_FD_H
#define VELTO_PASS_FD_H

#include <sys/socket.h>

#include <cstring>

namespace velto_test {

// A message of one byte with room for one descriptor. Not to be copied.
struct fd_message {
  char byte = 'f';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  fd_message() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
  }
};

inline bool send_fd(int sock, int fd) {
  fd_message m;
  cmsghdr *cm = CMSG_FIRSTHDR(&m.msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  return sendmsg(sock, &m.msg, MSG_NOSIGNAL) == 1;
}

// The descriptor received (close-on-exec), or -1.
inline int recv_fd(int sock) {
  fd_message m;
  if (recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr *cm = CMSG_FIRSTHDR(&m.msg);
  if (!cm || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  return fd;
}

}  // namespace velto_test

#endif
