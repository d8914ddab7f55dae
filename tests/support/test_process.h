// Programs run by tests: to the end with their output, a shell command line, or started and always
// ended.
#ifndef VELTO_TEST_PROCESS_H
#define VELTO_TEST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct proc_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status 0..255, or -1 when the program did not exit normally
};

// value nullopt removes the variable.
struct env_var {
  std::string name;
  std::optional<std::string> value;
};

// Runs exe with argv (argv[0] included, as the program sees it) and the caller's environment
// changed by env; NALOG is removed unless env sets it. Standard input is /dev/null.
proc_result run_program(const std::string &exe, const std::vector<std::string> &argv,
                        const std::vector<env_var> &env = {});

// Runs a shell command line; its exit status, or -1. quiet_shell sends its output to /dev/null;
// shell_output gives what it wrote to standard output.
int shell(const std::string &command);
int quiet_shell(const std::string &command);
std::string shell_output(const std::string &command);

// Polls until pred holds; false when it still does not after a generous bound (one last look
// decides). Used to wait for background work, never to judge how fast it was.
bool wait_for(const std::function<bool()> &pred, std::chrono::milliseconds limit);
bool wait_for(const std::function<bool()> &pred, int seconds = 30);

// The caller's environment with NAME=VALUE pairs put in or replaced.
std::vector<std::string> environment_with(const std::vector<std::string> &vars);

// Runs fn in a forked child that SIGALRM ends after `seconds`, and gives the text fn returned;
// nullopt when the child did not end with status 0 (fn may _exit otherwise when its set-up fails).
std::optional<std::string> text_of_child(const std::function<std::string()> &fn, unsigned seconds);

// Exit status of a program that returns code.
inline int status_of(int code) { return code & 0xff; }

// Upper bound for any one wait on a process; a bound against hangs, not a measured speed.
constexpr int kWaitSeconds = 30;

struct exit_info {
  bool exited = false;  // false: still running at the deadline, or ended by a signal
  int code = -1;        // exit status when exited
  int signo = 0;        // the signal that ended it, if one did
};

// A started process. Unless it has been waited for, it is killed and reaped when this goes.
class process {
 public:
  // argv[0] is the program's path. env holds NAME=VALUE pairs added to the test's environment;
  // output (stdout and stderr) goes to out_path. in_child runs in the child before exec.
  process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &out_path, const std::string &cwd = "",
          const std::function<void()> &in_child = {});
  ~process();
  process(const process &) = delete;
  process &operator=(const process &) = delete;

  pid_t pid() const { return pid_; }
  exit_info wait(int seconds = kWaitSeconds);
  void signal(int signo) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits for a child of this process (also one adopted as subreaper) to end.
exit_info wait_pid(pid_t pid, int seconds = kWaitSeconds);
// Whether pid (a child) has ended, without reaping it.
bool has_ended(pid_t pid);
// Kills and reaps an adopted process if it still runs.
void end_pid(pid_t pid);

#endif
