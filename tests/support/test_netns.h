// Network namespaces of a test's own.
#ifndef VELTO_TEST_NETNS_H
#define VELTO_TEST_NETNS_H

#include <sys/types.h>

#include <functional>
#include <string>

// For a child before exec (process' in_child): a fresh network namespace with loopback up. Ends
// the child with status 120 to 122 when it cannot.
void own_network_namespace();

// For a child before exec: enters the network namespace of pid as ip netns exec does, with a sysfs
// of its own that shows that namespace's interfaces. Ends the child with status 120 to 122 when it
// cannot.
std::function<void()> enter_net_ns_of(pid_t pid);

// The network namespace of a process, as /proc shows it ("net:[N]"); empty when unknown.
std::string net_ns_of(pid_t pid);

// A network namespace held by a child process that dies with the test, so that it needs no name
// and leaves nothing behind; loopback is up in it. Commands run inside it with nsenter.
class peer_ns {
 public:
  peer_ns();
  ~peer_ns();
  peer_ns(const peer_ns &) = delete;
  peer_ns &operator=(const peer_ns &) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Runs a shell command inside; its exit status.
  int run(const std::string &command) const;
  // What a shell command inside wrote to standard output and error.
  std::string out(const std::string &command) const;
  // The command line that runs a shell command inside.
  std::string inside(const std::string &command) const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

#endif
