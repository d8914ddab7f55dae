/*
 * Runs ctlbus services inside a test process and gives tests several ways to reach them: the
 * library's client call, raw sockets with hand-built frames, and forked peers under other
 * identities. Each request arrives in bus_handler, which passes it to the function last stored by
 * set_handler; that function then has to release both the io and the descriptor, as reply_text
 * does. A served object runs cbus_start on its own thread, so it must stop the service, join the
 * thread and only then free the service. Further helpers capture standard error and write a
 * service's group setting.
 */
#include "bus_testkit.h"

#include <pass_fd.h>

#include <velto/paths.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace {
// One handler is shared by all services of the process. The lock is needed because a test may
// replace it while service threads are reading it.
std::mutex handler_mu;
handler_fn current_handler;
}  // namespace

// The pid separates test processes and the counter separates calls within one, so a name looks
// like "t-echo-4711-0".
std::string unique_name(const std::string &tag) {
  static std::atomic<int> counter{0};
  return "t-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::string socket_path(const std::string &name) {
  return std::string(VELTO_CTLBUS_DIR) + "/" + name + ".sock";
}

void set_handler(handler_fn fn) {
  std::lock_guard<std::mutex> hold(handler_mu);
  current_handler = std::move(fn);
}

void bus_handler(const char *command, cbus_io *io, int fd) {
  handler_fn fn;
  {
    // The handler is copied under the lock and called after its release. Handlers can therefore
    // block, run side by side or call set_handler without a deadlock.
    std::lock_guard<std::mutex> hold(handler_mu);
    fn = current_handler;
  }
  if (fn) {
    fn(command, io, fd);
  } else {
    cbus_io_free(io);
    close(fd);
  }
}

// Finishes the request: io is freed and fd closed on return, so a handler must not use either one
// afterwards.
void reply_text(cbus_io *io, int fd, const std::string &text) {
  cbus_io_realloc(io, 0);
  if (!text.empty()) cbus_io_write(io, text.data(), text.size());
  cbus_reply(io);
  cbus_io_free(io);
  close(fd);
}

// Copies by length, so zero bytes inside the body are kept.
std::string body_of(cbus_io *io) {
  uint64_t len = 0;
  const char *p = cbus_io_read(io, &len);
  return std::string(p, len);
}

served::served(const std::string &name, int workers, uint64_t flags, const cbus_limits *limits)
    : name_(name) {
  svc_ = cbus_create(name.c_str(), workers, flags, bus_handler);
  if (!svc_) return;
  // Limits are set before the thread starts the service. If they are refused, svc_ becomes null,
  // no thread exists and the destructor has nothing to do.
  if (limits && cbus_set_limits(svc_, limits) != 0) {
    cbus_free(svc_);
    svc_ = nullptr;
    return;
  }
  // The thread keeps a pointer to this object, which must therefore not move or go away before the
  // join. The lock is taken after cbus_start has returned, so start_returned() can be asked while
  // the service runs.
  thread_ = std::thread([this] {
    int r = cbus_start(svc_);
    std::lock_guard<std::mutex> hold(mu_);
    start_result_ = r;
    returned_ = true;
  });
}

served::~served() {
  if (!svc_) return;
  cbus_stop(svc_);
  // After stop_and_wait the thread is no longer joinable, and joining it a second time would
  // throw.
  if (thread_.joinable()) thread_.join();
  cbus_free(svc_);
}

int served::stop_and_wait() {
  cbus_stop(svc_);
  if (thread_.joinable()) thread_.join();
  // Read without the lock, because the join has already ordered it after the thread's write.
  return start_result_;
}

bool served::start_returned() const {
  std::lock_guard<std::mutex> hold(mu_);
  return returned_;
}

// The library allocates the reply and it is freed here after copying. No reply and an empty one
// both give an empty string, so callers tell them apart by the status.
call_result call(const std::string &service, const std::string &command, const std::string &body,
                 int timeout_ms) {
  char *reply = nullptr;
  size_t len = 0;
  int status = cbus_call(service.c_str(), command.c_str(), body.data(), body.size(), timeout_ms,
                         &reply, &len);
  call_result r{status, {}};
  if (reply) {
    r.reply.assign(reply, len);
    free(reply);
  }
  return r;
}

void gate::open() {
  std::lock_guard<std::mutex> hold(mu_);
  open_ = true;
  cv_.notify_all();
}

// The condition is checked before sleeping, so a gate opened earlier lets the caller through at
// once. False means it was still closed at the limit.
bool gate::wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, limit, [this] { return open_; });
}

// With n_ at 3, two callers sleep and the third wakes them all. The count is never reset, so later
// arrivals pass at once; false means that too few came in time.
bool rendezvous::arrive(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mu_);
  ++arrived_;
  cv_.notify_all();
  return cv_.wait_for(hold, limit, [this] { return arrived_ >= n_; });
}

// Binds without listening and closes without unlinking, which leaves a socket file that nobody
// serves.
bool make_stale_socket(const std::string &path) {
  sockaddr_un addr;
  int dirfd;
  if (cbus_sockaddr(&addr, path.c_str(), &dirfd) != 0) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  cbus_sockaddr_done(dirfd);
  return bound;
}

int raw_connect(const std::string &service) {
  std::string path = socket_path(service);
  sockaddr_un addr;
  int dirfd;
  if (cbus_sockaddr(&addr, path.c_str(), &dirfd) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  cbus_sockaddr_done(dirfd);
  return fd;
}

// Spreads the connections over child processes that pass them back: 10 with 4 per process makes
// batches of 4, 4 and 2. The caller owns the descriptors and must check their number, since a
// failure ends the loop early.
std::vector<int> connect_in_processes(const std::string &service, int n, int per_process) {
  std::vector<int> fds;
  while (int(fds.size()) < n) {
    const int batch = std::min(per_process, n - int(fds.size()));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
    pid_t pid = fork();
    if (pid == 0) {
      close(pair[0]);
      for (int i = 0; i < batch; ++i) {
        int fd = raw_connect(service);
        if (fd < 0) _exit(1);
        if (!velto_test::send_fd(pair[1], fd)) _exit(2);
        close(fd);
      }
      _exit(0);
    }
    // With the parent's copy closed, a child that dies early shows up as an end of stream instead
    // of leaving the parent waiting.
    close(pair[1]);
    int got = 0;
    for (; pid > 0 && got < batch; ++got) {
      const int fd = velto_test::recv_fd(pair[0]);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    close(pair[0]);
    int status;
    if (pid > 0) waitpid(pid, &status, 0);
    if (got < batch) break;
  }
  return fds;
}

bool send_bytes(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// The header goes out in the machine's own byte order and layout. The command needs no terminator
// because its length is in the header.
std::string request_frame(const std::string &command, const std::string &body) {
  cbus_req_hdr hdr{CBUS_REQ_MAGIC, uint32_t(command.size()), body.size()};
  return std::string(reinterpret_cast<const char *>(&hdr), sizeof hdr) + command + body;
}

frame read_frame(int fd, int timeout_ms) {
  frame f;
  std::string data;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t want = sizeof(cbus_rsp_hdr);
  cbus_rsp_hdr hdr{};
  bool have_hdr = false;
  while (data.size() < want) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    // The deadline covers the whole frame, so a peer that sends byte by byte cannot extend it.
    if (left <= 0 || poll(&p, 1, left) == 0) {
      f.timeout = true;
      return f;
    }
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      f.eof = true;
      return f;
    }
    data.append(buf, size_t(n));
    if (!have_hdr && data.size() >= sizeof hdr) {
      memcpy(&hdr, data.data(), sizeof hdr);
      have_hdr = true;
      // The length is known once the header is complete, so the target grows from the header alone
      // to header plus payload.
      want = sizeof hdr + hdr.len;
    }
  }
  f.kind = hdr.kind;
  // Bytes beyond this frame that came with the same recv are dropped, so a second frame on the
  // connection could be lost.
  f.payload = data.substr(sizeof hdr, hdr.len);
  return f;
}

stderr_capture::stderr_capture() {
  char tmpl[] = "/tmp/ctlbus-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  path_ = tmpl;
  // Text buffered earlier must go to the old target before the descriptor is switched.
  fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

stderr_capture::~stderr_capture() {
  fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  unlink(path_.c_str());
}

std::string stderr_capture::text() const { return read_file(path_); }

::testing::AssertionResult stderr_capture::has(const std::string &line) const {
  std::string all = text();
  if (all.find(line) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "standard error lacks \"" << line << "\"; it holds:\n" << all;
}

// fn runs in a child, so its changes to memory are lost and just the low eight bits of its result
// come back. 120 means that the identity could not be taken on, -1 that the fork failed or the
// child did not exit normally.
int run_as(const identity &who, const std::function<int()> &fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The user id has to be changed last, because giving up root also gives up the right to change
    // the groups.
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 ||
        setuid(who.uid) != 0)
      _exit(120);
    _exit(fn());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Reads exactly n bytes within 10 s; false at an end or the bound.
bool read_exactly(int fd, char *p, size_t n) {
  for (size_t got = 0; got < n;) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, 10000) != 1) return false;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

}  // namespace

// The child opens n connections, counts what happens to them, reports one line through the ready
// pipe and holds them open until the release pipe ends. A connection that cannot be made is in
// none of the counts.
peer_process::peer_process(const std::string &service, const identity &who, int n, const std::string &bytes) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // Nothing of the test's but the two pipes: an earlier peer's release pipe held open here
    // would keep that peer from ever seeing its end.
    if (dup2(ready[1], 3) != 3 || dup2(release[0], 4) != 4 || close_range(5, ~0u, 0) != 0) _exit(119);
    ready[1] = 3;
    release[0] = 4;
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)
      _exit(120);
    std::vector<pollfd> p;
    for (int i = 0; i < n; ++i) {
      int fd = raw_connect(service);
      if (fd >= 0 && (bytes.empty() || send_bytes(fd, bytes))) p.push_back({fd, POLLIN, 0});
    }
    int replying = 0, refused = 0, other = 0, open = int(p.size());
    std::string reason;
    // Idle ones: refusals come at accept, so once none has come for a while the rest are held.
    // Requests: each is answered or refused; the bound is against a service that hangs.
    while (open > 0 && poll(p.data(), p.size(), bytes.empty() ? 2000 : 60000) > 0) {
      for (pollfd &q : p) {
        if (q.fd < 0 || !q.revents) continue;
        cbus_rsp_hdr hdr{};
        std::string text(CBUS_REFUSAL_MAX, '\0');
        if (!read_exactly(q.fd, reinterpret_cast<char *>(&hdr), sizeof hdr)) ++other;
        else if (hdr.kind == CBUS_RSP_REPLY) ++replying;
        else if (hdr.kind != CBUS_RSP_BUSY || hdr.len > text.size() || !read_exactly(q.fd, text.data(), hdr.len))
          ++other;
        else if (++refused == 1)
          reason = text.substr(0, hdr.len);
        // poll skips negative descriptors. Subtracting one also makes descriptor 0 negative: 0
        // becomes -1 and 7 becomes -8.
        q.fd = -q.fd - 1;  // kept open, no longer watched
        --open;
      }
    }
    char line[512];
    // The first number is what stayed silent: 10 connections with 6 replies, 3 refusals and no
    // others give "1 6 3 0", followed by the first refusal's text.
    int len = snprintf(line, sizeof line, "%d %d %d %d\n%s", int(p.size()) - replying - refused - other,
                       replying, refused, other, reason.c_str());
    if (write(ready[1], line, size_t(len)) != len) _exit(121);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // The parent drops the child's ends, so an early death of the child ends the wait below instead
  // of using up its time limit.
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  if (pid_ < 0) {
    close(ready[0]);
    return;
  }
  pollfd p{ready[0], POLLIN, 0};
  char line[512] = {};
  if (poll(&p, 1, 120000) == 1 && read(ready[0], line, sizeof line - 1) > 0) {
    int other = 0, used = 0;
    // The %n stores where the reason starts and is not counted among the 4 converted values.
    if (sscanf(line, "%d %d %d %d\n%n", &quiet_, &replying_, &refused_, &other, &used) == 4) reason_ = line + used;
  }
  close(ready[0]);
}

peer_process::~peer_process() {
  // Closing comes first, as the child exits only when this pipe ends; waiting before that would
  // never finish.
  if (release_ >= 0) close(release_);
  int status;
  if (pid_ > 0) waitpid(pid_, &status, 0);
}

std::string group_setting_file(const std::string &service) {
  std::string dir = VELTO_PATH("/etc/ctlbus");
  // Creates each parent directory in turn, starting behind the leading slash. Directories that
  // already exist just make mkdir fail, which is ignored.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1))
    mkdir(dir.substr(0, pos).c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  return dir + "/" + service + ".group";
}

void write_group_setting(const std::string &service, const std::string &text) {
  std::string file = group_setting_file(service);
  // An empty text removes the setting instead of writing an empty file.
  if (text.empty()) {
    unlink(file.c_str());
    return;
  }
  std::ofstream(file) << text << "\n";
  chmod(file.c_str(), 0644);  // honoured only when nobody but root may write it
}
