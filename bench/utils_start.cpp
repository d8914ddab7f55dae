// Start-up of the installed lanctl and sbctl beside iproute2's `ip link show lo` and /bin/true, in
// one run where the programs take turns (each round in a rotated order) so that a busy machine
// weighs on all of them alike: lanctl's listing, `lanctl add_vlanif` on an interface that does not
// exist (the library's netlink path up to the kernel's answer), and sbctl's usage listing. Each
// figure is the median wall time from spawn to reaped exit against the median of `ip link show
// lo`; the median of the per-round ratios and the ratio to /bin/true are shown beneath. Then, for
// each program, what the dynamic loader reports: shared objects loaded and relocations processed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "proc.h"
#include "stats.h"
#include "wmd.h"

extern char **environ;

namespace {

using namespace bench;

constexpr int kWarmup = 20;
constexpr int kRounds = 400;
// No interface of this name exists; the library asks the kernel and gets ENODEV.
const char kMissingIf[] = "nosuchif0";

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (auto &t : texts) out.push_back(&t[0]);
  out.push_back(nullptr);
  return out;
}

struct program {
  std::string name;
  std::vector<std::string> argv, env;
  int status;  // the exit status every run must end with
};

// Runs p once with standard input and output on /dev/null and standard error to err_fd (or
// /dev/null); microseconds from spawn to reaped exit, or fails the benchmark on another status.
double run_once(program &p, int err_fd = -1) {
  std::vector<char *> argp = pointers(p.argv), envp = pointers(p.env);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&files, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = clock_type::now();
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argp[0], &files, nullptr, argp.data(), envp.data());
  int wstatus = -1;
  if (err == 0)
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  const double us = us_since(t0);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) fail(p.name + ": " + std::strerror(err));
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != p.status)
    fail(p.name + ": exit status " + std::to_string(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) +
         ", not " + std::to_string(p.status));
  return us;
}

// What LD_DEBUG=statistics and LD_DEBUG=files report for one run of p.
void loader_counts(program p) {
  p.env.push_back("LD_DEBUG=statistics,files");
  FILE *tmp = std::tmpfile();
  if (!tmp) fail("tmpfile");
  run_once(p, fileno(tmp));
  std::rewind(tmp);
  long objects = 0, relocations = -1, relative = -1;
  char line[1024];
  while (std::fgets(line, sizeof line, tmp)) {
    const std::string s = line;
    auto number_after = [&](const char *key) {
      const auto at = s.find(key);
      return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + std::strlen(key), nullptr, 10);
    };
    if (s.find("generating link map") != std::string::npos) ++objects;
    if (long n = number_after("final number of relocations:"); n >= 0) relocations = n;
    if (long n = number_after("number of relative relocations:"); n >= 0) relative = n;
  }
  std::fclose(tmp);
  // The program itself, the loader and the vDSO get no "generating link map" line.
  std::printf("  %s: %ld shared objects loaded besides the program, the loader and the vDSO; "
              "%ld relocations processed, %ld relative\n",
              p.name.c_str(), objects, relocations, relative);
}

std::string find_ip() {
  for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/ip";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  fail("iproute2's ip not found");
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

}  // namespace

int main() {
  const std::vector<std::string> env = environment_with({"LD_LIBRARY_PATH=" + lib_dir()});
  std::vector<std::string> plain_env;
  for (const auto &e : env)
    if (e.rfind("NALOG=", 0) != 0) plain_env.push_back(e);

  const std::string lanctl = root_path("/usr/sbin/lanctl"), sbctl = root_path("/usr/sbin/sbctl");
  std::vector<program> programs = {
      {"/bin/true", {"/bin/true"}, plain_env, 0},
      {"ip link show lo", {find_ip(), "link", "show", "lo"}, plain_env, 0},
      {"lanctl listing", {lanctl}, plain_env, 0},
      {"lanctl add_vlanif on a missing interface", {lanctl, "add_vlanif", kMissingIf, "5"},
       plain_env, (-ENODEV) & 0xff},
      {"sbctl usage", {sbctl}, plain_env, 0},
  };
  const int n = static_cast<int>(programs.size());
  enum { kTrue, kIp, kListing, kAddVlan, kSbctl };

  const double load_before = load_average();
  std::vector<std::vector<double>> times(programs.size());
  for (int round = 0; round < kWarmup + kRounds; ++round) {
    std::vector<double> us(programs.size());
    for (int k = 0; k < n; ++k) {
      const int p = (round + k) % n;
      us[p] = run_once(programs[p]);
    }
    if (round >= kWarmup)
      for (int p = 0; p < n; ++p) times[p].push_back(us[p]);
  }
  const double load_after = load_average();

  auto pair_ratio = [&](int p, int base) {
    std::vector<double> r;
    for (size_t i = 0; i < times[p].size(); ++i) r.push_back(times[p][i] / times[base][i]);
    return median(r);
  };
  const struct {
    const char *figure;
    int program;
  } figures[] = {{"lanctl_listing_vs_ip", kListing},
                 {"lanctl_add_vlanif_missing_vs_ip", kAddVlan},
                 {"sbctl_usage_vs_ip", kSbctl}};
  for (const auto &f : figures) {
    figure(f.figure, median(times[f.program]), median(times[kIp]), "us", "<=1.0", 0);
    std::printf("  %s: median %.0fus p99 %.0fus; ip link show lo: median %.0fus p99 %.0fus; "
                "median of the per-round ratios %.2f; against /bin/true (median %.0fus) %.2f\n",
                programs[f.program].name.c_str(), median(times[f.program]), p99(times[f.program]),
                median(times[kIp]), p99(times[kIp]), pair_ratio(f.program, kIp),
                median(times[kTrue]), median(times[f.program]) / median(times[kTrue]));
  }
  std::printf("  (%d rounds after %d warm-up rounds, each program once per round, the order "
              "rotated round by round; load average %.2f before, %.2f after)\n",
              kRounds, kWarmup, load_before, load_after);
  for (const auto &p : programs) loader_counts(p);
  return 0;
}
