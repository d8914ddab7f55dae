/*
 * Prepares children for a network namespace and keeps one alive for a test. The first two
 * functions serve a forked child before exec and report trouble through its exit status. peer_ns
 * holds its namespace through a sleeping child, and its commands reach it by that child's PID
 * under /proc.
 */
#include "test_netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "test_process.h"

void own_network_namespace() {
  if (unshare(CLONE_NEWNET) != 0) _exit(120);
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(121);
  // The flags were read first so that IFF_UP joins those already set instead of replacing them.
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(122);
  close(s);
}

std::function<void()> enter_net_ns_of(pid_t pid) {
  const std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
  return [ns] {
    int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(120);
    close(fd);
    // The private mount namespace keeps the /sys change below from spreading to the rest of the
    // system.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(121);
    umount2("/sys", MNT_DETACH);
    // A sysfs mount shows the network namespace of the process that mounts it, so this has to come
    // after setns.
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) _exit(122);
  };
}

std::string net_ns_of(pid_t pid) {
  char buf[64] = {0};
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

peer_ns::peer_ns() {
  const std::string mine = net_ns_of(getpid());
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Without --fork, unshare execs sleep in the same process, so pid_ stays the PID of the
    // namespace's holder.
    execl("/usr/bin/unshare", "unshare", "--net", "sleep", "infinity",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  // Ready once the child's namespace is no longer ours.
  ready_ = pid_ > 0 && wait_for([&] {
             std::string ns = net_ns_of(pid_);
             return !ns.empty() && ns != mine;
           });
  if (ready_) ready_ = run("ip link set lo up") == 0;
}

peer_ns::~peer_ns() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int peer_ns::run(const std::string &command) const { return quiet_shell(inside(command)); }

std::string peer_ns::out(const std::string &command) const {
  // The redirection stands outside the quoted command, so messages from nsenter itself are caught
  // too.
  return shell_output(inside(command) + " 2>&1");
}

// The command is put in single quotes, so it must not contain one itself; $ and double quotes
// reach the inner shell unchanged.
std::string peer_ns::inside(const std::string &command) const {
  return "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net sh -c '" + command + "'";
}
