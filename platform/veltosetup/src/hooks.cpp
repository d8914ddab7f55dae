// The hook runner: one thread that takes the queued events, runs each event's hooks one after the
// other (hooks of different interfaces side by side), watches their time limits and copies their
// output to the log.
#include "hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <veltosetup.h>

#include "device_info.h"
#include "quiet_thread.h"

namespace veltosetup_detail {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t kMaxLine = 1024;  // longer output lines are logged in pieces
// What a hook may write per run; the rest is read and dropped, and counted in one line. A pass of
// the runner reads at most kReadPass bytes of each hook, so that no hook's output holds up the
// time limits and the other hooks.
constexpr std::size_t kMaxOutput = 65536;
constexpr std::size_t kReadPass = 65536;
// Where a hook's descriptor is in its child, for the exec (and a script's interpreter).
constexpr int kExecFd = 4;

int ms_of(steady::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A descriptor at 3 or above, close-on-exec, so that the child's dup2 to 0, 1 and 2 never
// overwrites one it still needs.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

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

// One hook process.
struct child {
  std::string name;   // the file's name in the folder
  pid_t pid = -1;
  int out = -1;       // read end of its standard output and error
  int pidfd = -1;     // readable once it has ended; -1 where the kernel has none
  std::string partial;
  std::size_t logged = 0;   // bytes of output logged
  std::size_t dropped = 0;  // bytes read beyond kMaxOutput
  steady::time_point started, limit, kill_at;
  bool termed = false;   // SIGTERM sent
  bool killed = false;   // SIGKILL sent
  bool over_limit = false;
  bool exited = false;
  bool eof = false;      // every writer of its output has closed it
  int status = 0;
};

// One event of one interface and the hooks it has still to run.
struct job {
  job() = default;
  job(const job &) = delete;
  job &operator=(const job &) = delete;
  ~job() {
    if (dir >= 0) close(dir);
  }
  hook_event ev;
  wan_port_ref port;
  int dir = -1;  // the folder as it was read for this event; the hooks are opened in it
  std::vector<std::string> hooks;
  std::size_t next = 0;
  std::unique_ptr<child> running;
  std::string tag() const { return " (" + ev.ifname + " " + ev.action + ")"; }
};

struct iface_queue {
  std::deque<hook_event> waiting;
  std::uint64_t dropped = 0;  // not yet logged
  bool busy = false;          // a job of this interface runs
};

struct runner {
  std::mutex life;  // serialises starts and stops of the thread
  std::mutex lock;  // guards what follows
  std::map<std::string, iface_queue> queues;
  std::map<std::string, std::uint64_t> seqs;  // the last SEQ of each interface
  std::map<std::string, std::string> states;  // the last ACTION posted of each interface
  bool running = false;
  bool stopping = false;
  std::thread thread;
  int wake_rd = -1, wake_wr = -1;
  hook_settings next_settings;

  void kick() {
    if (wake_wr >= 0) {
      char c = 1;
      (void)!write(wake_wr, &c, 1);
    }
  }
};

runner &the_runner() {
  static runner *r = new runner;  // never destroyed, like the monitor
  return *r;
}

// The runner thread's own state.
class worker {
 public:
  explicit worker(hook_settings s) : s_(std::move(s)) {
    if (!s_.port_of) s_.port_of = wan_port_ref_of;
    if (!s_.log) s_.log = log_line;
    if (s_.max_running == 0) s_.max_running = 1;
    devnull_ = above_stdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct rlimit rl;
    max_fd_ = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
                      rl.rlim_cur < 1048576
                  ? static_cast<int>(rl.rlim_cur)
                  : 1048576;
  }
  ~worker() {
    if (devnull_ >= 0) close(devnull_);
  }

  void run(runner &r) {
    for (;;) {
      if (take(r)) break;
      if (jobs_.empty() && idle_out(r)) return;
      for (auto &j : jobs_)
        if (!j->running) advance(*j);
      // A finished job may leave its interface's next event waiting: take it before sleeping.
      if (!finish_done(r)) wait_once(r.wake_rd);
    }
    shut_down();
  }

 private:
  // With nothing to run the thread ends, so that no thread of ours lingers while nothing
  // changes; the next event starts one again. True when it is to end.
  static bool idle_out(runner &r) {
    std::lock_guard<std::mutex> hold(r.lock);
    for (const auto &q : r.queues)
      if (!q.second.waiting.empty() || q.second.dropped) return false;
    r.running = false;
    return true;
  }

  // Takes waiting events into jobs; true when the runner is to stop.
  bool take(runner &r) {
    std::vector<std::pair<std::string, std::uint64_t>> drops;
    bool stop;
    {
      std::lock_guard<std::mutex> hold(r.lock);
      stop = r.stopping;
      for (auto &q : r.queues) {
        if (q.second.dropped) drops.emplace_back(q.first, q.second.dropped);
        q.second.dropped = 0;
      }
      if (stop) {
        std::uint64_t left = 0;
        for (auto &q : r.queues) left += q.second.waiting.size();
        r.queues.clear();
        if (left) drops.emplace_back("", left);
      } else {
        // Interfaces take turns by name, from after the last one served.
        for (std::size_t round = 0; round < r.queues.size() && jobs_.size() < s_.max_running;
             ++round) {
          auto it = r.queues.upper_bound(last_);
          if (it == r.queues.end()) it = r.queues.begin();
          last_ = it->first;
          iface_queue &q = it->second;
          if (q.busy || q.waiting.empty()) continue;
          q.busy = true;
          auto j = std::make_unique<job>();
          j->ev = std::move(q.waiting.front());
          q.waiting.pop_front();
          jobs_.push_back(std::move(j));
          fresh_.push_back(jobs_.back().get());
        }
      }
    }
    for (const auto &d : drops) {
      if (d.first.empty())
        s_.log(log_level::warning, "hooks: " + std::to_string(d.second) +
                                       " events not run, the hooks are stopping");
      else
        s_.log(log_level::warning, "hooks " + d.first + ": " + std::to_string(d.second) +
                                       " events dropped, the queue was full");
    }
    // Outside the lock: reading the folder and the device information takes a while. Without
    // hooks to run, the port is not needed.
    for (job *j : fresh_) {
      j->hooks = list_hooks(j->dir);
      if (!j->hooks.empty()) j->port = s_.port_of(j->ev.ifname);
    }
    fresh_.clear();
    return stop;
  }

  // The names in the folder for one event, in name order, the folder left open in dir. Each is
  // checked as it is opened to run (open_hook).
  std::vector<std::string> list_hooks(int &dir) {
    std::vector<std::string> names;
    dir = open(s_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      if (errno == ENOTDIR)
        s_.log(log_level::warning, "hooks: " + s_.dir + " is no folder, no hook run");
      else if (errno != ENOENT)
        s_.log(log_level::warning, "hooks: folder " + s_.dir + " not read: " + strerror(errno));
      return names;
    }
    struct stat st;
    std::string why = fstat(dir, &st) != 0 ? std::string(strerror(errno)) : unsafe(st);
    if (!why.empty()) {
      s_.log(log_level::warning, "hooks: folder " + s_.dir + " " + why + ", no hook run");
      return names;
    }
    int listing = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR *d = listing < 0 ? nullptr : fdopendir(listing);
    if (!d) {
      if (listing >= 0) close(listing);
      s_.log(log_level::warning, "hooks: folder " + s_.dir + " not read: " + strerror(errno));
      return names;
    }
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The hook's file, opened once and checked through that descriptor, which is what runs: -1
  // when it is not to run (logged when it is unsafe). A symbolic link is followed, and then every
  // folder on the way to its file must be safe too, as the file's name there could otherwise be
  // made to name another file.
  int open_hook(const job &j, const std::string &name) {
    struct stat st;
    if (fstatat(j.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;  // gone
    const bool linked = S_ISLNK(st.st_mode);
    int fd = openat(j.dir, name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;  // a dangling link, or gone
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) {
      close(fd);
      return -1;
    }
    why = unsafe(st);
    if (why.empty() && linked) why = unsafe_folders(fd);
    if (!why.empty()) {
      s_.log(log_level::warning, "hook " + name + ": skipped, " + why);
      close(fd);
      return -1;
    }
    return fd;
  }

  // Why a folder on the way from / to the open file fd must not be trusted; empty when none.
  static std::string unsafe_folders(int fd) {
    char buf[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(self.c_str(), buf, sizeof buf - 1);
    if (n <= 0 || buf[0] != '/') return "link not followed, its file's path is unknown";
    std::string path(buf, static_cast<std::size_t>(n));
    for (std::size_t end = path.rfind('/');; end = path.rfind('/', end - 1)) {
      const std::string folder = end ? path.substr(0, end) : "/";
      struct stat st;
      if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "link through " + folder + ", not a folder";
      if (std::string why = unsafe(st); !why.empty()) return "link through " + folder + " " + why;
      if (end == 0) return "";
    }
  }

  // Why a root daemon must not run what it names; empty when it may.
  static std::string unsafe(const struct stat &st) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
      return "owned by uid " + std::to_string(st.st_uid) + ", not by root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return "";
  }

  // Starts the job's next hook; leaves it without one when none is left.
  void advance(job &j) {
    while (!j.running && j.next < j.hooks.size()) {
      const std::string name = j.hooks[j.next++];
      const int fd = open_hook(j, name);
      if (fd < 0) continue;
      std::string why;
      j.running = spawn(j, name, fd, why);
      close(fd);
      if (!j.running) s_.log(log_level::warning, "hook " + name + j.tag() + ": not run: " + why);
    }
  }

  std::unique_ptr<child> spawn(const job &j, const std::string &name, int hook, std::string &why) {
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

  void reap_blocking(child &c) {
    int st = 0;
    pid_t r;
    do r = waitpid(c.pid, &st, 0);
    while (r < 0 && errno == EINTR);
    c.exited = true;
    c.status = r == c.pid ? st : -1;
  }

  bool try_reap(child &c) {
    if (c.exited) return true;
    int st = 0;
    pid_t r = waitpid(c.pid, &st, WNOHANG);
    if (r == 0) return false;
    if (r < 0 && errno == EINTR) return false;
    c.exited = true;
    c.status = r == c.pid ? st : -1;  // -1: reaped elsewhere (SIGCHLD ignored)
    return true;
  }

  void signal_group(child &c, int sig) {
    if (kill(-c.pid, sig) != 0) kill(c.pid, sig);
  }

  // Copies what the hook wrote, one pass of at most kReadPass bytes; at_end also logs an
  // unfinished last line. Beyond kMaxOutput the output is read and counted only.
  void read_output(child &c, const job &j, bool at_end) {
    char buf[4096];
    for (std::size_t pass = 0; pass < kReadPass;) {
      ssize_t n = read(c.out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) c.eof = true;
      if (n <= 0) break;
      pass += static_cast<std::size_t>(n);
      const std::size_t room = kMaxOutput - std::min(kMaxOutput, c.logged);
      const std::size_t take = std::min(room, static_cast<std::size_t>(n));
      c.dropped += static_cast<std::size_t>(n) - take;
      c.logged += take;
      for (std::size_t i = 0; i < take; ++i) {
        unsigned char ch = static_cast<unsigned char>(buf[i]);
        if (ch == '\n') {
          log_output(c, j);
          continue;
        }
        // Control characters would forge or garble log lines.
        c.partial.push_back((ch < 0x20 && ch != '\t') || ch == 0x7f ? '?' : static_cast<char>(ch));
        if (c.partial.size() >= kMaxLine) log_output(c, j);
      }
    }
    if (at_end && !c.partial.empty()) log_output(c, j);
  }

  void log_output(child &c, const job &j) {
    s_.log(log_level::debug, "hook " + c.name + j.tag() + ": " + c.partial);
    c.partial.clear();
  }

  // The hook has ended: its last output, its status; the job moves on.
  void ended(job &j) {
    child &c = *j.running;
    // What it left behind in its group after it was stopped goes too.
    if (c.termed) kill(-c.pid, SIGKILL);
    read_output(c, j, true);
    close(c.out);
    if (c.dropped)
      s_.log(log_level::warning, "hook " + c.name + j.tag() + ": " + std::to_string(c.dropped) +
                                     " bytes of output dropped, over " +
                                     std::to_string(kMaxOutput) + " bytes");
    if (c.pidfd >= 0) close(c.pidfd);
    const std::string after = " after " + std::to_string(ms_of(steady::now() - c.started)) + " ms";
    std::string what;
    log_level level = log_level::warning;
    if (c.status < 0) {
      what = "ended, status unknown";
    } else if (WIFEXITED(c.status)) {
      what = "exit status " + std::to_string(WEXITSTATUS(c.status));
      if (WEXITSTATUS(c.status) == 0 && !c.over_limit) level = log_level::debug;
    } else if (WIFSIGNALED(c.status)) {
      what = "killed by signal " + std::to_string(WTERMSIG(c.status));
    }
    s_.log(level, "hook " + c.name + j.tag() + ": " + what + after);
    j.running.reset();
  }

  // Frees the interfaces whose job is done; true when there was one.
  bool finish_done(runner &r) {
    bool any = false;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      job &j = **it;
      if (j.running || j.next < j.hooks.size()) {
        ++it;
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(r.lock);
        auto q = r.queues.find(j.ev.ifname);
        if (q != r.queues.end()) {
          q->second.busy = false;
          if (q->second.waiting.empty() && !q->second.dropped) r.queues.erase(q);
        }
      }
      it = jobs_.erase(it);
      any = true;
    }
    return any;
  }

  // One wait for output, ends, deadlines or the wake pipe, and what came of it.
  void wait_once(int wake) {
    std::vector<pollfd> fds;
    fds.push_back({wake, POLLIN, 0});
    bool tick = false;
    steady::time_point due = steady::time_point::max();
    for (auto &j : jobs_) {
      child &c = *j->running;
      if (!c.eof) fds.push_back({c.out, POLLIN, 0});
      if (c.pidfd >= 0)
        fds.push_back({c.pidfd, POLLIN, 0});
      else
        tick = true;
      due = std::min(due, c.killed ? steady::time_point::max() : c.termed ? c.kill_at : c.limit);
    }
    int timeout = -1;
    if (due != steady::time_point::max())
      timeout = std::max(0, ms_of(due - steady::now()) + 1);
    if (tick) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(wake, buf, sizeof buf) > 0) {
      }
    }
    const steady::time_point now = steady::now();
    for (auto &jp : jobs_) {
      job &j = *jp;
      child &c = *j.running;
      read_output(c, j, false);
      if (try_reap(c)) {
        ended(j);
        advance(j);
        continue;
      }
      if (!c.termed && now >= c.limit) {
        c.over_limit = c.termed = true;
        c.kill_at = now + s_.kill_grace;
        s_.log(log_level::warning, "hook " + c.name + j.tag() + ": time limit of " +
                                       std::to_string(s_.time_limit.count()) + " ms reached, stopped");
        signal_group(c, SIGTERM);
      } else if (c.termed && !c.killed && now >= c.kill_at) {
        c.killed = true;
        signal_group(c, SIGKILL);
      }
    }
  }

  // Stops what runs: SIGTERM, SIGKILL after the grace, then reaps.
  void shut_down() {
    const steady::time_point until = steady::now() + s_.stop_grace;
    for (auto &j : jobs_) {
      if (!j->running) continue;
      j->running->termed = true;
      j->running->kill_at = until;
      s_.log(log_level::warning, "hook " + j->running->name + j->tag() + ": stopped, the hooks are stopping");
      signal_group(*j->running, SIGTERM);
    }
    for (;;) {
      bool left = false;
      for (auto &j : jobs_) {
        if (!j->running) continue;
        read_output(*j->running, *j, false);
        if (try_reap(*j->running))
          ended(*j);
        else
          left = true;
      }
      if (!left) break;
      if (steady::now() >= until) {
        for (auto &j : jobs_) {
          if (!j->running) continue;
          signal_group(*j->running, SIGKILL);
          reap_blocking(*j->running);
          ended(*j);
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    jobs_.clear();
  }

  hook_settings s_;
  int devnull_ = -1;
  int max_fd_ = 1024;
  std::string last_;  // the interface served last
  std::vector<std::unique_ptr<job>> jobs_;
  std::vector<job *> fresh_;
};

// Ends the thread before static destruction reaches what it uses. Made at the first start, after
// the log stream, so it is destroyed before it.
struct exit_guard {
  ~exit_guard() { stop_hooks(); }
};

// Starts the thread; call with life held, not lock. False when it cannot be had.
bool start_locked(runner &r) {
  (void)stream();
  static exit_guard guard;
  if (r.wake_rd < 0) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r.wake_rd = p[0];
    r.wake_wr = p[1];
  }
  if (r.thread.joinable()) r.thread.join();  // one that ended when it was idle: already gone
  hook_settings s;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    s = r.next_settings;
    r.running = true;  // before the thread can find itself idle
  }
  try {
    r.thread = quiet_thread([&r, s]() mutable {
      worker w(std::move(s));
      w.run(r);
    });
  } catch (const std::system_error &) {
    std::lock_guard<std::mutex> hold(r.lock);
    r.running = false;
    return false;
  }
  return true;
}

}  // namespace

void post_hook_event(hook_event ev) {
  runner &r = the_runner();
  if (ev.time == 0) ev.time = std::time(nullptr);
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.stopping) return;
    ev.seq = ++r.seqs[ev.ifname];
    std::string &last = r.states[ev.ifname];
    if (ev.previous.empty()) ev.previous = last.empty() ? "unknown" : last;
    last = ev.action;
    iface_queue &q = r.queues[ev.ifname];
    if (q.waiting.size() >= std::max<std::size_t>(1, r.next_settings.queue_limit)) {
      q.waiting.pop_front();
      ++q.dropped;
    }
    q.waiting.push_back(std::move(ev));
    start = !r.running;
  }
  if (start) {
    // The first event after the thread ended (idle or stopped): starting waits for no hook, at
    // most for the join of a thread that has already returned.
    std::lock_guard<std::mutex> life(r.life);
    bool failed = false;
    {
      std::lock_guard<std::mutex> hold(r.lock);
      start = !r.running && !r.stopping;
    }
    if (start) failed = !start_locked(r);
    if (failed) log_line(log_level::error, "hooks: runner not started, events not run");
  }
  r.kick();
}

void post_gateway_change(const std::string &ifname, const std::string &gateway, const char *state,
                         bool first, const std::string &reason) {
  hook_event ev;
  ev.action = state;
  // Else the state of the interface's change before, which the queue knows.
  if (first) ev.previous = "unknown";
  ev.ifname = ifname;
  ev.gateway = gateway;
  ev.reason = reason;
  post_hook_event(std::move(ev));
}

void stop_hooks() {
  runner &r = the_runner();
  std::lock_guard<std::mutex> life(r.life);
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.stopping = r.running;
  }
  r.kick();
  if (r.thread.joinable()) r.thread.join();
  std::lock_guard<std::mutex> hold(r.lock);
  r.queues.clear();
  r.running = false;
  r.stopping = false;
}

void set_hook_settings(hook_settings s) {
  runner &r = the_runner();
  std::lock_guard<std::mutex> life(r.life);
  std::lock_guard<std::mutex> hold(r.lock);
  r.next_settings = std::move(s);
}

}  // namespace veltosetup_detail

void Stop_wan_hooks() { veltosetup_detail::stop_hooks(); }
