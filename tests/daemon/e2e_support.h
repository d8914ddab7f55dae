// Running the installed daemon under the staging root: its fixed files, started processes that are
// always ended, the ctlbus client, and a fixture that leaves the root as it found it.
#ifndef WMD_E2E_SUPPORT_H
#define WMD_E2E_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common.h"

namespace e2e {

extern const std::string kRoot;
extern const std::string kWmd;        // the installed daemon
extern const std::string kCtlbus;     // the installed bus client
extern const std::string kLibDir;     // the installed libraries
extern const std::string kDoubleDir;  // the WAN setup double's build folder
extern const std::string kSetupLib;   // the path the daemon opens at start
extern const std::string kPidFile;
extern const std::string kLogFile;
extern const std::string kInfoFile;
extern const std::string kSocket;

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
// Kills and reaps an adopted process if it still runs.
void end_pid(pid_t pid);

struct client_result {
  int status = -1;
  std::string out;
};
// Runs the installed ctlbus client with these arguments.
client_result ctlbus(const std::vector<std::string> &args);

// Moves the installed WAN setup library aside, leaving a copy of `replacement` in its place
// (nothing when empty); restore_setup_lib puts it back, also after an interrupted run.
void set_setup_lib_aside(const std::string &replacement);
void restore_setup_lib();

// Log lines of the daemon's log file.
std::vector<std::string> log_lines();
// A log line of the real WAN setup library without its prefix ("[LEVEL] time "): "LEVEL message".
// Lines without that prefix come back unchanged.
std::string strip_real_prefix(const std::string &line);

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The environment for the daemon on the real library, or on the double with its script (which
  // also stands in at the library's installed path until the test ends).
  std::vector<std::string> real_env() const;
  std::vector<std::string> double_env(const std::string &script_members);
  std::vector<std::string> journal() const { return split_lines(read_file(journal_path_)); }

  // Waits until the service answers "help", as long as `daemon` (when given) still runs.
  bool wait_serving(pid_t daemon);
  std::string out_path(const std::string &name) const { return dir_ + "/" + name; }

  // A forked daemon that this process adopted: ended at the end of the test if still running.
  void adopt(pid_t pid) { adopted_.push_back(pid); }

  std::string dir_;
  std::vector<pid_t> adopted_;
  std::string journal_path_;
  std::string script_path_;
};

}  // namespace e2e

#endif
