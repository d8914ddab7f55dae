/*
 * Runs a blocking exchange over a Unix stream socket, with one new connection for each call. The
 * server listens before its constructor returns, so a client can connect from then on, and its
 * serve loop takes connections one after the other. The client builds its request once and sends
 * the same bytes in each call. It doesn't look at the reply's header, so both ends must be given
 * the same reply_body.
 */
#include "baseline.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

namespace {

template <class Op>
bool whole(Op op, char *p, size_t n) {
  // A call cut short by a signal is repeated; end of stream (0) counts as failure, since bytes are
  // still owed.
  while (n > 0) {
    const ssize_t r = op(p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

constexpr size_t kMaxReply = 16 * 1024;  // the client reads into a buffer on its stack

sockaddr_un address(const std::string &path) {
  sockaddr_un addr{};
  // The >= keeps a byte for the terminating NUL copied below.
  if (path.size() >= sizeof addr.sun_path) fail("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

bool read_full(int fd, char *p, size_t n) {
  return whole([fd](char *q, size_t m) { return read(fd, q, m); }, p, n);
}

bool write_full(int fd, const char *p, size_t n) {
  return whole([fd](char *q, size_t m) { return send(fd, q, m, MSG_NOSIGNAL); },
               const_cast<char *>(p), n);
}

baseline_server::baseline_server(std::string path, size_t reply_body, where w)
    : path_(std::move(path)), reply_body_(reply_body) {
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address(path_);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd_, SOMAXCONN) != 0)
    fail("baseline server on " + path_ + ": " + strerror(errno));
  if (w == where::thread) {
    thread_ = std::thread([this] { serve(); });
  } else {
    process_ = std::make_unique<child>([this] {
      serve();
      return 0;
    });
  }
}

baseline_server::~baseline_server() {
  if (thread_.joinable()) {
    // Set before the shutdown, so that serve finds it once accept fails and leaves its loop.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
  }
  process_.reset();
  close(fd_);
  unlink(path_.c_str());
}

void baseline_server::serve() {
  std::vector<char> reply(kFrameHeader + reply_body_, 'r');
  const uint64_t out = reply_body_;
  memcpy(&reply[8], &out, sizeof out);
  std::vector<char> request(kFrameHeader + 4096);
  while (!stop_) {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (read_full(c, request.data(), kFrameHeader)) {
      uint64_t len = 0;
      memcpy(&len, &request[8], sizeof len);
      // The length is checked before the body is read into the fixed buffer: above 4096 the
      // connection closes without a reply, and the client's call returns false.
      if (len <= request.size() - kFrameHeader && read_full(c, &request[kFrameHeader], size_t(len)))
        write_full(c, reply.data(), reply.size());
    }
    close(c);
  }
}

baseline_client::baseline_client(const std::string &path, const std::string &command,
                                 size_t request_body, size_t reply_body)
    : addr_(address(path)), reply_len_(kFrameHeader + reply_body) {
  if (reply_len_ > kMaxReply) fail("baseline reply too large");
  request_.assign(kFrameHeader, '\0');
  // "echo" with a 60-byte body gives a payload of 64 and a request of 80 bytes.
  const uint64_t payload = command.size() + request_body;
  memcpy(&request_[8], &payload, sizeof payload);
  request_ += command + std::string(request_body, 'q');
}

bool baseline_client::call() const {
  char reply[kMaxReply];
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 &&
                  connect(fd, reinterpret_cast<const sockaddr *>(&addr_), sizeof addr_) == 0 &&
                  write_full(fd, request_.data(), request_.size()) &&
                  read_full(fd, reply, reply_len_);
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace bench
