// The hook runner's parts, shared by its files: the queue of events per interface and the runner
// (hooks.cpp), and the runner thread's worker, which takes events into jobs (hook_worker.cpp),
// finds and checks the hooks (hook_files.cpp), starts them (hook_spawn.cpp) and supervises them
// (hook_children.cpp).
#ifndef VELTOSETUP_HOOK_RUNNER_H
#define VELTOSETUP_HOOK_RUNNER_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hooks.h"

namespace velto::setup {

using steady = std::chrono::steady_clock;

inline int ms_of(steady::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A descriptor at 3 or above, close-on-exec, so that the child's dup2 to 0, 1 and 2 never
// overwrites one it still needs.
int above_stdio(int fd);

// One hook process.
struct child {
  std::string name;  // the file's name in the folder
  pid_t pid = -1;
  int out = -1;    // read end of its standard output and error
  int pidfd = -1;  // readable once it has ended; -1 where the kernel has none
  std::string partial;
  std::size_t logged = 0;   // bytes of output logged
  std::size_t dropped = 0;  // bytes read beyond kMaxOutput
  steady::time_point started, limit, kill_at;
  bool termed = false;  // SIGTERM sent
  bool killed = false;  // SIGKILL sent
  bool over_limit = false;
  bool exited = false;
  bool eof = false;  // every writer of its output has closed it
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

// The runner thread's own state.
class worker {
 public:
  explicit worker(hook_settings s);
  ~worker();
  void run(runner &r);

 private:
  // With nothing to run the thread ends, so that no thread of ours lingers while nothing
  // changes; the next event starts one again. True when it is to end.
  static bool idle_out(runner &r);
  // Takes waiting events into jobs; true when the runner is to stop.
  bool take(runner &r);
  // Frees the interfaces whose job is done; true when there was one.
  bool finish_done(runner &r);
  // Starts the job's next hook; leaves it without one when none is left.
  void advance(job &j);
  // The names in the folder for one event, in name order, the folder left open in dir. Each is
  // checked as it is opened to run (open_hook).
  std::vector<std::string> list_hooks(int &dir);
  // The hook's file, opened once and checked through that descriptor, which is what runs: -1
  // when it is not to run (logged when it is unsafe). A symbolic link is followed, and then every
  // folder on the way to its file must be safe too, as the file's name there could otherwise be
  // made to name another file.
  int open_hook(const job &j, const std::string &name);
  std::unique_ptr<child> spawn(const job &j, const std::string &name, int hook, std::string &why);
  void reap_blocking(child &c);
  bool try_reap(child &c);
  void signal_group(child &c, int sig);
  // Copies what the hook wrote, one pass of at most kReadPass bytes; at_end also logs an
  // unfinished last line. Beyond kMaxOutput the output is read and counted only.
  void read_output(child &c, const job &j, bool at_end);
  void log_output(child &c, const job &j);
  // The hook has ended: its last output, its status; the job moves on.
  void ended(job &j);
  // One wait for output, ends, deadlines or the wake pipe, and what came of it.
  void wait_once(int wake);
  // Stops what runs: SIGTERM, SIGKILL after the grace, then reaps.
  void shut_down();

  hook_settings s_;
  int devnull_ = -1;
  int max_fd_ = 1024;
  std::string last_;  // the interface served last
  std::vector<std::unique_ptr<job>> jobs_;
  std::vector<job *> fresh_;
};

}  // namespace velto::setup

#endif
