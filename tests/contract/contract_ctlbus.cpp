// A command bus that offers exactly the calls the daemon relies on and nothing more: no events,
// no limits, no client side. It really serves, over a protocol of its own: a client connects to the
// Unix socket $CONTRACT_BUS_DIR/<service>, sends the command name, a NUL and the body, and shuts
// its side down; a reply comes back as the byte 'R' and the reply text, and a connection closed
// without anything means no reply. Signal callbacks run on the thread in cbus_start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

struct cbus_io {
  std::string body;
  std::string reply;
  int fd = -1;
  bool replied = false;
};

using request_handler = void (*)(const char *command, cbus_io *io, int fd);
using signal_callback = void (*)(int signo);

struct cbus_service {
  std::string path;
  int listen_fd = -1;
  request_handler handler = nullptr;
  std::atomic<bool> stopping{false};
  std::mutex lck;
  std::condition_variable idle;
  int running = 0;  // requests whose handler has not returned
};

#define CONTRACT_API extern "C" __attribute__((visibility("default")))

namespace {

// Signals and stop requests reach cbus_start through this pipe: a signal number, or 0 to wake.
int wake_pipe[2] = {-1, -1};
std::mutex wake_lck;
signal_callback callbacks[NSIG] = {};

void make_wake_pipe() {
  const std::lock_guard<std::mutex> hold(wake_lck);
  if (wake_pipe[0] >= 0) return;
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) abort();
}

void wake(unsigned char what) {
  const int saved = errno;
  (void)!write(wake_pipe[1], &what, 1);
  errno = saved;
}

void on_process_signal(int signo) { wake(static_cast<unsigned char>(signo)); }

bool write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void serve_one(cbus_service *svc, int fd) {
  std::string request;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  const size_t nul = request.find('\0');
  if (nul == std::string::npos) {
    close(fd);
  } else {
    auto *io = new cbus_io;
    io->body = request.substr(nul + 1);
    io->fd = fd;
    svc->handler(request.substr(0, nul).c_str(), io, fd);  // frees io and closes fd
  }
  const std::lock_guard<std::mutex> hold(svc->lck);
  if (--svc->running == 0) svc->idle.notify_all();
}

}  // namespace

CONTRACT_API int cbus_signal(int signo, signal_callback cb) {
  if (signo <= 0 || signo >= NSIG) return -1;
  make_wake_pipe();
  callbacks[signo] = cb;
  struct sigaction sa {};
  sa.sa_handler = on_process_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  return sigaction(signo, &sa, nullptr);
}

CONTRACT_API cbus_service *cbus_create(const char *name, int, uint64_t, request_handler handler) {
  const char *dir = getenv("CONTRACT_BUS_DIR");
  if (name == nullptr || handler == nullptr || dir == nullptr) return nullptr;
  make_wake_pipe();
  auto *svc = new cbus_service;
  svc->path = std::string(dir) + "/" + name;
  svc->handler = handler;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (svc->path.size() >= sizeof addr.sun_path) {
    delete svc;
    return nullptr;
  }
  memcpy(addr.sun_path, svc->path.c_str(), svc->path.size() + 1);
  unlink(svc->path.c_str());
  svc->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (svc->listen_fd < 0 || bind(svc->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(svc->listen_fd, 64) != 0) {
    if (svc->listen_fd >= 0) close(svc->listen_fd);
    delete svc;
    return nullptr;
  }
  return svc;
}

CONTRACT_API int cbus_start(cbus_service *svc) {
  if (svc == nullptr) return -1;
  while (!svc->stopping) {
    pollfd fds[2] = {{svc->listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      unsigned char what = 0;
      while (read(wake_pipe[0], &what, 1) == 1) {
        if (what != 0 && what < NSIG && callbacks[what] != nullptr) callbacks[what](what);
      }
    }
    if (!svc->stopping && (fds[0].revents & POLLIN)) {
      const int fd = accept4(svc->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        const std::lock_guard<std::mutex> hold(svc->lck);
        ++svc->running;
      }
      std::thread(serve_one, svc, fd).detach();
    }
  }
  std::unique_lock<std::mutex> hold(svc->lck);
  svc->idle.wait(hold, [svc] { return svc->running == 0; });
  return 0;
}

CONTRACT_API int cbus_stop(cbus_service *svc) {
  if (svc == nullptr) return -1;
  svc->stopping = true;
  wake(0);
  return 0;
}

CONTRACT_API void cbus_free(cbus_service *svc) {
  if (svc == nullptr) return;
  close(svc->listen_fd);
  unlink(svc->path.c_str());
  delete svc;
}

CONTRACT_API const char *cbus_io_read(cbus_io *io, uint64_t *len) {
  *len = io->body.size();
  return io->body.c_str();
}

CONTRACT_API int cbus_io_realloc(cbus_io *io, uint64_t size) {
  io->reply.resize(size);
  return 0;
}

CONTRACT_API uint64_t cbus_io_write(cbus_io *io, const char *data, uint64_t len) {
  io->reply.append(data, len);
  return 1;
}

CONTRACT_API int cbus_reply(cbus_io *io) {
  if (io->replied) return -1;
  io->replied = true;
  const std::string frame = "R" + io->reply;
  return write_all(io->fd, frame.data(), frame.size()) ? 0 : -1;
}

CONTRACT_API void cbus_io_free(cbus_io *io) { delete io; }
