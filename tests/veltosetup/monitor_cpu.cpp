// Measures the CPU time of the monitor thread with many objects probing their gateway over
// loopback, in a network namespace of its own (needs root):
//   veltosetup_monitor_cpu [OBJECTS [SECONDS]]      (defaults: 100 objects, 30 s)
// Prints the thread's user and system time from /proc/self/task/TID/stat and its share of one CPU.
// Over loopback the kernel's work of answering each echo request is charged to the sender too.
#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <veltosetup.h>

namespace {

bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) close(s);
  return ok;
}

std::vector<long> threads() {
  std::vector<long> tids;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') tids.push_back(atol(e->d_name));
    closedir(d);
  }
  return tids;
}

struct ticks {
  long long user = 0, system = 0;
};

// utime and stime of a thread, in clock ticks.
ticks cpu_ticks(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  ticks t;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) t.user = atoll(field.c_str());
    if (i == 15) t.system = atoll(field.c_str());
  }
  return t;
}

}  // namespace

int main(int argc, char **argv) {
  const int objects = argc > 1 ? atoi(argv[1]) : 100;
  const int seconds = argc > 2 ? atoi(argv[2]) : 30;
  if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
    perror("a network namespace of its own");
    return 1;
  }
  const std::vector<long> before = threads();
  std::vector<std::unique_ptr<WmObj>> objs;
  for (int i = 0; i < objects; ++i) {
    WmObj *o = nullptr;
    if (Create_wm_obj(&o, "lo", "127.0.0.1", 100000) != 0 || o->start() != 0) return 2;
    objs.emplace_back(o);
  }
  long monitor_tid = 0;
  for (long tid : threads())
    if (std::find(before.begin(), before.end(), tid) == before.end()) monitor_tid = tid;
  if (!monitor_tid) return 3;

  const ticks first = cpu_ticks(monitor_tid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const ticks last = cpu_ticks(monitor_tid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double user = static_cast<double>(last.user - first.user) / hz;
  const double system = static_cast<double>(last.system - first.system) / hz;
  const double cpu = user + system;

  const Json::Value st = objs.front()->get_state()["lo"];
  printf("objects %d, interval %u ms, %.1f s: monitor thread CPU %.3f s (user %.3f, system %.3f; "
         "%.3f %% of one CPU), %.2f ms per object per minute; first object: %s, %u probes in the "
         "window, %u lost\n",
         objects, st["gateway_probe"]["interval_ms"].asUInt(), wall, cpu, user, system,
         100.0 * cpu / wall,
         1000.0 * cpu / objects / (wall / 60.0), st["gateway_state"].asCString(),
         st["probes_sent"].asUInt(), st["probes_lost"].asUInt());
  return 0;
}
