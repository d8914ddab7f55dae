// The socket file: the directory, the check for a live service of the name, bind and removal.
#include "service_internal.h"

#include <velto/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace velto::bus {

namespace {

bool make_dirs(const std::string &dir) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0755) == 0) {
      chmod(part.c_str(), 0755);  // not narrowed by the umask
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Is something answering on path? A probe that connects is closed at once; the service takes a
// connection that sends nothing as no request.
int probe(const char *path) {
  sockaddr_un addr;
  int dirfd;
  if (cbus_sockaddr(&addr, path, &dirfd) != 0) return errno;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cbus_sockaddr_done(dirfd);
    return -1;
  }
  int r = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int err = r == 0 ? 0 : errno;
  close(fd);
  cbus_sockaddr_done(dirfd);
  return err == EAGAIN ? 0 : err;  // EAGAIN: a full backlog, so someone listens
}

}  // namespace

bool bind_socket(cbus_service *svc) {
  std::string dir = VELTO_CTLBUS_DIR;
  if (!make_dirs(dir)) {
    log_line(svc, "cannot create %s: %s", dir.c_str(), strerror(errno));
    return false;
  }
  // Check-then-bind under a lock on the directory, so two starting services cannot both take
  // the name or remove each other's fresh socket.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || flock(dfd, LOCK_EX) != 0) {
    log_line(svc, "cannot lock %s: %s", dir.c_str(), strerror(errno));
    if (dfd >= 0) close(dfd);
    return false;
  }
  bool ok = false;
  const char *path = svc->path.c_str();
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_line(svc, "%s exists and is not a socket", path);
      errno = EEXIST;
      goto out;
    }
    int err = probe(path);
    if (err == 0) {
      log_line(svc, "already served by a live service at %s", path);
      errno = EADDRINUSE;
      goto out;
    }
    if (err != ECONNREFUSED && err != ENOENT) {
      log_line(svc, "cannot check %s: %s", path, strerror(err));
      errno = err;
      goto out;
    }
    unlink(path);  // stale: its service is gone
  }
  {
    sockaddr_un addr;
    int dirfd = -1;
    bool bound = cbus_sockaddr(&addr, path, &dirfd) == 0 &&
                 (svc->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) >= 0 &&
                 bind(svc->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    int err = errno;
    cbus_sockaddr_done(dirfd);
    if (!bound) {
      log_line(svc, "cannot bind %s: %s", path, strerror(err));
      errno = err;
      goto out;
    }
    svc->sock_linked = true;
    if (stat(path, &st) == 0) svc->sock_dev = st.st_dev, svc->sock_ino = st.st_ino;
    // Nobody can connect before listen, so the mode is set in time.
    if (chmod(path, 0660) != 0) {
      log_line(svc, "cannot set the mode of %s: %s", path, strerror(errno));
      goto out;
    }
    if (svc->has_group && chown(path, uid_t(-1), svc->group) != 0)
      log_line(svc, "cannot give %s group %u: %s", path, unsigned(svc->group), strerror(errno));
    if (listen(svc->listen_fd, SOMAXCONN) != 0) {
      log_line(svc, "cannot listen on %s: %s", path, strerror(errno));
      goto out;
    }
    ok = true;
  }
out:
  close(dfd);  // releases the lock
  return ok;
}

// Removes the socket file if it is still the one this service made.
void unlink_socket(cbus_service *svc) {
  if (!svc->sock_linked) return;
  svc->sock_linked = false;
  struct stat st;
  if (stat(svc->path.c_str(), &st) == 0 && st.st_dev == svc->sock_dev && st.st_ino == svc->sock_ino)
    unlink(svc->path.c_str());
}

}  // namespace velto::bus
