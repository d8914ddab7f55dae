// Starting a hook: fork and exec with nothing of the daemon's leaking into it (signals, mask,
// descriptors, working folder), exec through the descriptor that was checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hook_runner.h"

namespace velto::setup {

namespace {

// Where a hook's descriptor is in its child, for the exec (and a script's interpreter).
constexpr int kExecFd = 4;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Async-signal-safe: it runs in the child between fork and exec.
int exec_fd(int fd, char *const argv[], char *const envp[]) {
#ifdef SYS_execveat
  syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
  if (errno != ENOSYS) return -1;
#endif
  // Without execveat (an old kernel, user-mode emulation): the same open file through its name in
  // /proc. A script's interpreter opens it by that name after the exec, so a script keeps the
  // descriptor open; anything else does not get it.
  static_assert(kExecFd >= 0 && kExecFd < 10, "one digit");
  char path[] = "/proc/self/fd/0";
  path[sizeof path - 2] = static_cast<char>('0' + fd % 10);
  char head[2] = {0, 0};
  const int readable = open(path, O_RDONLY | O_CLOEXEC);
  if (readable >= 0) {
    if (pread(readable, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) head[0] = 0;
    close(readable);
  }
  if (head[0] == '#' && head[1] == '!') fcntl(fd, F_SETFD, 0);
  execve(path, argv, envp);
  return -1;
}

// In the child between fork and exec: async-signal-safe calls only. The hook is executed through
// its descriptor, the file that was checked, whatever its name points to by now.
[[noreturn]] void exec_child(int hook, char *const argv[], char *const envp[], int in, int out,
                             int err_report, int max_fd) {
  setpgid(0, 0);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Out of the way of the descriptors made below, whatever number it had.
  hook = fcntl(hook, F_DUPFD, kExecFd + 1);
  if (hook < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
      dup2(err_report, 3) < 0 || dup2(hook, kExecFd) < 0) {
    int e = errno;
    (void)!write(err_report, &e, sizeof e);
    _exit(127);
  }
  fcntl(3, F_SETFD, FD_CLOEXEC);
  fcntl(kExecFd, F_SETFD, FD_CLOEXEC);
  // Nothing else of the daemon's reaches the hook, whether it was opened close-on-exec or not.
  bool closed = false;
#ifdef SYS_close_range
  closed = syscall(SYS_close_range, unsigned(kExecFd + 1), ~0U, 0U) == 0;
#endif
  for (int fd = kExecFd + 1; !closed && fd < max_fd; ++fd) close(fd);
  if (chdir("/") != 0) {
    // the hook runs where the daemon is
  }
  exec_fd(kExecFd, argv, envp);
  // A script whose descriptor closes at exec cannot be read by its interpreter (ENOENT): it
  // keeps the descriptor, which the interpreter opens as /dev/fd/4.
  if (errno == ENOENT) {
    fcntl(kExecFd, F_SETFD, 0);
    exec_fd(kExecFd, argv, envp);
  }
  int e = errno;
  (void)!write(3, &e, sizeof e);
  _exit(127);
}

}  // namespace

int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

std::unique_ptr<child> worker::spawn(const job &j, const std::string &name, int hook,
                                     std::string &why) {
  const std::string path = s_.dir + "/" + name;
  std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "ACTION=" + j.ev.action,
      "PREVIOUS=" + j.ev.previous,
      "PORT=" + j.port.port,
      "WEIGHT=" + j.port.weight,
      "TABLE=" + j.port.table,
      "IFNAME=" + j.ev.ifname,
      "GATEWAY=" + j.ev.gateway,
      "REASON=" + j.ev.reason,
      "TIME=" + std::to_string(static_cast<long long>(j.ev.time)),
      "SEQ=" + std::to_string(j.ev.seq),
  };
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string arg0 = path;
  char *argv[] = {&arg0[0], nullptr};

  int out[2], report[2];
  if (devnull_ < 0) {
    why = "/dev/null not opened";
    return nullptr;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + strerror(errno);
    return nullptr;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  out[1] = above_stdio(out[1]);
  report[1] = above_stdio(report[1]);
  pid_t pid = out[1] < 0 || report[1] < 0 ? -1 : fork();
  if (pid == 0) exec_child(hook, argv, envp.data(), devnull_, out[1], report[1], max_fd_);
  const int fork_errno = errno;
  if (out[1] >= 0) close(out[1]);
  if (report[1] >= 0) close(report[1]);
  if (pid < 0) {
    why = std::string("fork: ") + strerror(fork_errno);
    close(out[0]);
    close(report[0]);
    return nullptr;
  }
  setpgid(pid, pid);  // also here, so that a kill of the group never races the child's own
  auto c = std::make_unique<child>();
  c->name = name;
  c->pid = pid;
  c->out = out[0];
  c->started = steady::now();
  c->limit = c->started + s_.time_limit;
  // The report pipe ends at exec (close-on-exec) or carries why exec failed.
  int e = 0;
  ssize_t n;
  do n = read(report[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    why = strerror(e);
    reap_blocking(*c);
    close(c->out);
    return nullptr;
  }
  fcntl(c->out, F_SETFL, O_NONBLOCK);
  c->pidfd = open_pidfd(pid);
  return c;
}

void worker::reap_blocking(child &c) {
  int st = 0;
  pid_t r;
  do r = waitpid(c.pid, &st, 0);
  while (r < 0 && errno == EINTR);
  c.exited = true;
  c.status = r == c.pid ? st : -1;
}

}  // namespace velto::setup
