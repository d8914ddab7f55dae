// A datagram socket standing in for a service manager's notification socket (NOTIFY_SOCKET).
#ifndef WMD_TEST_NOTIFY_SOCKET_H
#define WMD_TEST_NOTIFY_SOCKET_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "test_process.h"

namespace e2e {

// A datagram socket standing in for the service manager's notification socket.
class notify_socket {
 public:
  // name: a path, or an abstract name written with a leading '@'.
  explicit notify_socket(const std::string &name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) == 0;
  }
  ~notify_socket() {
    if (fd_ >= 0) close(fd_);
    if (name_[0] == '/') unlink(name_.c_str());
  }
  bool bound() const { return bound_; }

  // The next message, or "" when none comes within the wait (in seconds).
  std::string next(int seconds = kWaitSeconds) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) != 1) return "";
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace e2e

#endif
