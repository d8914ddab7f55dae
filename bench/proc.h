// Processes that a benchmark starts: long-lived ones (the daemon, dbus-daemon, baseline servers)
// that are ended on every way out of the benchmark, and short ones timed from spawn to exit.
#ifndef BENCH_PROC_H
#define BENCH_PROC_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Files, folders and the environment as the tests have them.
#include "test_files.h"
#include "test_process.h"

namespace bench {

// A started process. It gets SIGKILL when the benchmark dies, however it dies, and is killed and
// reaped when this goes. Until then it is also ended by the benchmark's exit, SIGINT, SIGTERM and
// SIGHUP.
class child {
 public:
  // argv[0] is the program's path; standard output and error go to out_path.
  child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
        const std::string &out_path);
  // Runs body in a forked copy of the benchmark, which exits with body's result. Fork before
  // starting threads.
  explicit child(const std::function<int()> &body);
  ~child();
  child(const child &) = delete;
  child &operator=(const child &) = delete;

  pid_t pid() const { return pid_; }
  // Whether it still runs (not yet exited; a stopped process runs).
  bool running();
  // Sends signo, waits up to 30 s for the exit, then kills. Returns the wait status, -1 when it
  // had to be killed or was gone already.
  int stop(int signo);
  // Waits until the process stops itself (SIGSTOP) or exits; true when it stopped.
  bool wait_stopped();

 private:
  void adopt();
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs fn, once, on the same ways out that end the children (after ending them); fn must be
// async-signal-safe.
void on_cleanup(void (*fn)());

// A short program prepared for repeated timed runs: standard input, output and error on /dev/null.
class spawn_spec {
 public:
  spawn_spec(const std::vector<std::string> &argv, const std::vector<std::string> &env);
  // Microseconds from spawn to reaped exit; negative when the program did not exit with 0.
  double run_us() const;
  const std::string &path() const { return argv_[0]; }

 private:
  std::vector<std::string> argv_, env_;
  std::vector<char *> argp_, envp_;
};

// Kilobytes of a /proc/PID/status line such as "VmRSS"; -1 when it cannot be read.
long status_kb(pid_t pid, const char *field);

// Reports a failure that makes the figures meaningless and exits (children are ended).
[[noreturn]] void fail(const std::string &what);

}  // namespace bench

#endif
