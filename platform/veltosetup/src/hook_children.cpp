// Supervision of the running hooks: their output into the log, their time limits, their ends.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hook_runner.h"

namespace velto::setup {

namespace {

constexpr std::size_t kMaxLine = 1024;  // longer output lines are logged in pieces
// What a hook may write per run; the rest is read and dropped, and counted in one line. A pass of
// the runner reads at most kReadPass bytes of each hook, so that no hook's output holds up the
// time limits and the other hooks.
constexpr std::size_t kMaxOutput = 65536;
constexpr std::size_t kReadPass = 65536;

}  // namespace

bool worker::try_reap(child &c) {
  if (c.exited) return true;
  int st = 0;
  pid_t r = waitpid(c.pid, &st, WNOHANG);
  if (r == 0) return false;
  if (r < 0 && errno == EINTR) return false;
  c.exited = true;
  c.status = r == c.pid ? st : -1;  // -1: reaped elsewhere (SIGCHLD ignored)
  return true;
}

void worker::signal_group(child &c, int sig) {
  if (kill(-c.pid, sig) != 0) kill(c.pid, sig);
}

void worker::read_output(child &c, const job &j, bool at_end) {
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

void worker::log_output(child &c, const job &j) {
  s_.log(log_level::debug, "hook " + c.name + j.tag() + ": " + c.partial);
  c.partial.clear();
}

void worker::ended(job &j) {
  child &c = *j.running;
  // What it left behind in its group after it was stopped goes too.
  if (c.termed) kill(-c.pid, SIGKILL);
  read_output(c, j, true);
  close(c.out);
  if (c.dropped)
    s_.log(log_level::warning, "hook " + c.name + j.tag() + ": " + std::to_string(c.dropped) +
                                   " bytes of output dropped, over " + std::to_string(kMaxOutput) +
                                   " bytes");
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

void worker::wait_once(int wake) {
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
  if (due != steady::time_point::max()) timeout = std::max(0, ms_of(due - steady::now()) + 1);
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
                                     std::to_string(s_.time_limit.count()) +
                                     " ms reached, stopped");
      signal_group(c, SIGTERM);
    } else if (c.termed && !c.killed && now >= c.kill_at) {
      c.killed = true;
      signal_group(c, SIGKILL);
    }
  }
}

void worker::shut_down() {
  const steady::time_point until = steady::now() + s_.stop_grace;
  for (auto &j : jobs_) {
    if (!j->running) continue;
    j->running->termed = true;
    j->running->kill_at = until;
    s_.log(log_level::warning,
           "hook " + j->running->name + j->tag() + ": stopped, the hooks are stopping");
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

}  // namespace velto::setup
