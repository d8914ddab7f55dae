// One datagram read without waiting, with its sender and its control messages.
#ifndef VELTOSETUP_DATAGRAM_H
#define VELTOSETUP_DATAGRAM_H

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

namespace velto::setup {

template <std::size_t Size, std::size_t ControlSize, typename Sender>
struct datagram {
  unsigned char data[Size];
  Sender sender{};
  alignas(cmsghdr) unsigned char control[ControlSize];
  iovec iov{};
  msghdr msg{};  // points into this object: walk the control messages with CMSG_FIRSTHDR(&msg)

  datagram() = default;
  datagram(const datagram &) = delete;
  datagram &operator=(const datagram &) = delete;

  // As recvmsg, with MSG_DONTWAIT besides `flags`.
  ssize_t receive(int fd, int flags = 0) {
    iov = {data, sizeof data};
    msg = msghdr{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof sender;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    return recvmsg(fd, &msg, flags | MSG_DONTWAIT);
  }
};

}  // namespace velto::setup

#endif
