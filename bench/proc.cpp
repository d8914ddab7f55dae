/*
 * Starts, times and ends the processes a benchmark needs. A long-lived child is forked, then
 * entered in a fixed table of live pids that the exit handler and the signal handler both walk,
 * killing what is left before the registered clean-up steps run. Reaping a child takes it out of
 * that table again. Short programs bypass the table: they are spawned, waited for and timed in one
 * call.
 */
#include "proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "stats.h"

extern char **environ;

namespace bench {

namespace {

// Live children, for the exit and signal paths; plain slots so that a signal handler may read them.
constexpr int kSlots = 32;
// Zero marks a free slot.
std::atomic<pid_t> live[kSlots];

std::atomic<void (*)()> cleanups[4];

// Taking each entry out by exchange means that a signal arriving during the exit handler finds it
// empty, so no pid is killed twice and no step runs twice.
void kill_live() {
  for (auto &slot : live) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0) kill(pid, SIGKILL);
  }
  for (auto &fn : cleanups)
    if (void (*f)() = fn.exchange(nullptr)) f();
}

void on_fatal_signal(int signo) {
  kill_live();
  // With the default action back, raising the signal again ends the process by that signal, so its
  // parent sees the true cause in the wait status.
  signal(signo, SIG_DFL);
  raise(signo);
}

void install_cleanup() {
  static bool done = false;
  if (done) return;
  done = true;
  atexit(kill_live);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) signal(signo, on_fatal_signal);
}

void track(pid_t pid) {
  install_cleanup();
  for (auto &slot : live) {
    pid_t free_slot = 0;
    if (slot.compare_exchange_strong(free_slot, pid)) return;
  }
  // With no free slot nothing would end this child later, so it is killed before the exit.
  kill(pid, SIGKILL);
  fail("more than 32 child processes");
}

void untrack(pid_t pid) {
  for (auto &slot : live) {
    // A failed exchange overwrites its expected value with the slot's content, so each slot needs
    // a fresh copy of pid.
    pid_t mine = pid;
    slot.compare_exchange_strong(mine, 0);
  }
}

// In a new child: die with the benchmark, even when it is killed.
void die_with_parent(pid_t parent) {
  // The death signal covers only a parent that dies after this call; the getppid comparison
  // catches one that died between fork and here.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  // The parent's children and clean-up are not this one's.
  for (auto &slot : live) slot = 0;
  // A forked body that calls fail() runs the inherited exit handler, which must find no siblings
  // to kill and no steps to run.
  for (auto &fn : cleanups) fn = nullptr;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) signal(signo, SIG_DFL);
}

// The pointers refer into texts, which must stay alive and unchanged while they are used; the
// closing null is what exec and spawn require.
std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (std::string &t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void on_cleanup(void (*fn)()) {
  install_cleanup();
  for (auto &slot : cleanups)
    if (slot == fn) return;
  for (auto &slot : cleanups) {
    void (*free_slot)() = nullptr;
    if (slot.compare_exchange_strong(free_slot, fn)) return;
  }
  fail("more than 4 clean-up steps");
}

child::child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const std::string &out_path) {
  std::vector<std::string> args = argv, vars = environment_with(env);
  std::vector<char *> argp = pointers(args), envp = pointers(vars);
  const pid_t parent = getpid();
  fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    die_with_parent(parent);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  adopt();
}

child::child(const std::function<int()> &body) {
  const pid_t parent = getpid();
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    die_with_parent(parent);
    fflush(stdout);
    _exit(body());
  }
  adopt();
}

void child::adopt() {
  if (pid_ < 0) fail(std::string("fork: ") + strerror(errno));
  track(pid_);
}

child::~child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    untrack(pid_);
  }
}

bool child::running() {
  if (reaped_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an exited child unreaped, so that stop() or the destructor can still collect
  // it. While it runs, WNOHANG leaves si_pid at 0, which differs from pid_.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != pid_;
}

int child::stop(int signo) {
  if (reaped_ || pid_ <= 0) return -1;
  kill(pid_, signo);
  kill(pid_, SIGCONT);  // a stopped process takes the signal only once it runs
  const auto end = clock_type::now() + std::chrono::seconds(30);
  int status = -1;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 || clock_type::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reaped_ = true;
  untrack(pid_);
  return status;
}

bool child::wait_stopped() {
  int status = 0;
  if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
  // A stop does not reap the child, so it stays tracked; only an exit marks it as reaped.
  if (WIFSTOPPED(status)) return true;
  reaped_ = true;
  untrack(pid_);
  return false;
}

spawn_spec::spawn_spec(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    : argv_(argv), env_(environment_with(env)) {
  argp_ = pointers(argv_);
  envp_ = pointers(env_);
}

double spawn_spec::run_us() const {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  const auto t0 = clock_type::now();
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argp_[0], &files, nullptr, argp_.data(), envp_.data());
  // If waitpid fails, status stays -1, which WIFEXITED rejects, so the run counts as failed.
  int status = -1;
  if (err == 0) waitpid(pid, &status, 0);
  const double us = us_since(t0);
  posix_spawn_file_actions_destroy(&files);
  return err == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? us : -1;
}

long status_kb(pid_t pid, const char *field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon makes the whole field name match. From "VmRSS:    1234 kB", strtol skips the blanks
  // and stops before the unit, giving 1234.
  const std::string key = std::string(field) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0)
      return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

void fail(const std::string &what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace bench
