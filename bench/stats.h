// Timing, order statistics and the FIGURE line that every benchmark prints.
#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using clock_type = std::chrono::steady_clock;

inline double us_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

// The value below which the share p (0 to 1) of the samples lie; the median for 0.5.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size()));
  return v[std::min(i, v.size() - 1)];
}

inline double median(const std::vector<double> &v) { return percentile(v, 0.5); }
inline double p99(const std::vector<double> &v) { return percentile(v, 0.99); }

// FIGURE <name> value=<v><unit> baseline=<b><unit> ratio=<v/b> goal=<goal>, where goal reads
// "<=1.5" (less is better) or ">=0.7" (more is better). digits: decimals of value and baseline.
// A baseline that is not positive was not measured: that ends the benchmark, since no ratio can
// be given.
inline void figure(const char *name, double value, double baseline, const char *unit,
                   const char *goal, int digits = 2) {
  if (!(baseline > 0)) {
    std::fprintf(stderr, "bench: figure %s: baseline not measured\n", name);
    std::fflush(stdout);
    std::exit(1);
  }
  std::printf("FIGURE %s value=%.*f%s baseline=%.*f%s ratio=%.2f goal=%s\n", name, digits, value,
              unit, digits, baseline, unit, value / baseline, goal);
  std::fflush(stdout);
}

// A cost that came out as 0 (or less) was not measured: a clock or a counter that did not move
// says nothing, so it ends the benchmark rather than passing as a figure.
inline void require_measured(const char *what, double value) {
  if (!(value > 0)) {
    std::fprintf(stderr, "bench: %s: measured %g, nothing was counted\n", what, value);
    std::fflush(stdout);
    std::exit(1);
  }
}

// The load this run measured under, for the record beside its figures: the load average, the
// processors, and how many processes named stress-ng (a CPU load started beside it) ran.
inline void print_load(const char *when) {
  std::string avg;
  std::getline(std::ifstream("/proc/loadavg"), avg);
  int stress = 0;
  if (DIR *d = opendir("/proc")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string comm;
      std::getline(std::ifstream(std::string("/proc/") + e->d_name + "/comm"), comm);
      if (comm.rfind("stress-ng", 0) == 0) ++stress;
    }
    closedir(d);
  }
  std::printf("LOAD %s loadavg=%s cpus=%u stress_ng_processes=%d\n", when, avg.c_str(),
              std::thread::hardware_concurrency(), stress);
  std::fflush(stdout);
}

}  // namespace bench

#endif
