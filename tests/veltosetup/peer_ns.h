// A network namespace of the test's own, held by a child process that dies with the test, so
// that it needs no name and leaves nothing behind. Commands run inside it with nsenter.
#ifndef VELTOSETUP_PEER_NS_H
#define VELTOSETUP_PEER_NS_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_util.h"

namespace test_util {

inline std::string net_ns_of(pid_t pid) {
  char buf[64] = {0};
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Output of a shell command (stdout only).
inline std::string sh_out(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

class peer_ns {
 public:
  peer_ns() {
    const std::string mine = net_ns_of(getpid());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl("/usr/bin/unshare", "unshare", "--net", "sleep", "infinity", static_cast<char *>(nullptr));
      _exit(127);
    }
    // Ready once the child's namespace is no longer ours.
    ready_ = pid_ > 0 && wait_for([&] {
               std::string ns = net_ns_of(pid_);
               return !ns.empty() && ns != mine;
             });
    if (ready_) ready_ = run("ip link set lo up") == 0;
  }
  ~peer_ns() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  peer_ns(const peer_ns &) = delete;
  peer_ns &operator=(const peer_ns &) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Runs a shell command inside; its exit status.
  int run(const std::string &command) const { return sh(enter() + "sh -c '" + command + "'"); }
  std::string out(const std::string &command) const {
    return sh_out(enter() + "sh -c '" + command + "' 2>&1");
  }

 private:
  std::string enter() const { return "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net "; }

  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_util

#endif
