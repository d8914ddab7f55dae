// Namespaces for the WAN monitor benchmarks (as root): the benchmark's own network and mount
// namespaces with a private sysfs and device information folder, and a gateway namespace held by a
// child that dies with the benchmark, joined by the veth vb0 (192.0.2.1) - vb1 (192.0.2.2).
#ifndef BENCH_WAN_NS_H
#define BENCH_WAN_NS_H

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <velto/paths.h>

#include "test_files.h"
#include "test_netns.h"
#include "test_process.h"

namespace bench {

inline void wan_fail(const std::string &what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

class wan_ns {
 public:
  // Enters the namespaces and makes the gateway with its veth link.
  wan_ns() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) wan_fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) wan_fail("mount /");
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) wan_fail("mount /sys");
    shell("mkdir -p '" VELTO_NETCONF_DIR "'");
    try {
      dir_ = make_temp_dir("/tmp", "bench_wan.");
    } catch (const std::exception &) {
      wan_fail("mkdtemp");
    }
    if (mount(dir_.c_str(), VELTO_NETCONF_DIR, nullptr, MS_BIND, nullptr) != 0)
      wan_fail("bind mount");
    gateway_ = std::make_unique<peer_ns>();
    if (!gateway_->ready()) wan_fail("gateway namespace");
    if (shell("ip link set lo up") ||
        shell("ip link add vb0 type veth peer name vb1 netns " + std::to_string(gateway_->pid())) ||
        shell("ip addr add 192.0.2.1/24 dev vb0 && ip link set vb0 up") ||
        gw("ip link set lo up && ip addr add 192.0.2.2/24 dev vb1 && ip link set vb1 up"))
      wan_fail("veth link");
  }
  ~wan_ns() {
    gateway_.reset();
    umount(VELTO_NETCONF_DIR);
    shell("rm -rf '" + dir_ + "'");
  }
  wan_ns(const wan_ns &) = delete;
  wan_ns &operator=(const wan_ns &) = delete;

  // A shell command in the gateway's namespace; its exit status.
  int gw(const std::string &command) const { return shell(gateway_->inside(command)); }
  std::string gw_out(const std::string &command) const {
    return shell_output(gateway_->inside(command));
  }
  const std::string &dir() const { return dir_; }

  // Veth links d0 ... d(n-1), each link_address(i, 1)/30, up, to g0 ... in the gateway's
  // namespace at link_address(i, 2), up.
  void add_links(int n) const {
    std::string near, far;
    for (int i = 0; i < n; ++i) {
      const std::string dev = "d" + std::to_string(i), peer = "g" + std::to_string(i);
      near += "link add " + dev + " type veth peer name " + peer + " netns " +
              std::to_string(gateway_->pid()) + "\naddr add " + link_address(i, 1) + "/30 dev " +
              dev + "\nlink set " + dev + " up\n";
      far += "addr add " + link_address(i, 2) + "/30 dev " + peer + "\nlink set " + peer + " up\n";
    }
    if (batch(near, false) || batch(far, true)) wan_fail("links");
  }
  // The address of host 1 (ours) or 2 (the gateway) on link d<i>: 10.H.L.h of a /30.
  static std::string link_address(int i, int host) {
    return "10." + std::to_string(1 + i / 64) + "." + std::to_string((i % 64) * 4) + "." +
           std::to_string(host);
  }
  // `ip -batch` of these lines, here or in the gateway's namespace; its exit status.
  int batch(const std::string &lines, bool in_gateway) const {
    const std::string file = dir_ + "/ip.batch";
    std::ofstream(file, std::ios::trunc) << lines;
    return in_gateway ? gw("ip -batch " + file) : shell("ip -batch " + file);
  }

  static void device_info(const std::string &text) {
    std::ofstream(VELTO_DEVICE_INFO_PATH, std::ios::trunc) << text;
  }

 private:
  std::unique_ptr<peer_ns> gateway_;
  std::string dir_;
};

}  // namespace bench

#endif
