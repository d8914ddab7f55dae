// The benchmark process's threads and the CPU time each has run, from the scheduler's own count,
// and the CPU time of the whole process.
#ifndef BENCH_THREADS_H
#define BENCH_THREADS_H

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// Nanoseconds the thread has run.
inline double thread_run_ns(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

// Nanoseconds of CPU (user and system) that the whole process has used, every thread of it, those
// that have ended included.
inline double process_cpu_ns() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval &t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// Kilobytes resident of this process (VmRSS); -1 when it cannot be read.
inline long self_rss_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The IDs of this process's threads.
inline std::vector<long> own_threads() {
  std::vector<long> tids;
  if (DIR *d = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(d))
      if (e->d_name[0] != '.') tids.push_back(std::strtol(e->d_name, nullptr, 10));
    closedir(d);
  }
  return tids;
}

}  // namespace bench

#endif
