// The benchmark process's threads and the CPU time each has run, from the scheduler's own count.
#ifndef BENCH_THREADS_H
#define BENCH_THREADS_H

#include <dirent.h>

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
