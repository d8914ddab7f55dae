#include "test_root.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace e2e {

namespace {

using clock = std::chrono::steady_clock;

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

std::string exe_of(pid_t pid) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A daemon of ours left by an interrupted earlier run would hold the service name and PID file.
void end_leftover_daemon() {
  std::ifstream in(kPidFile);
  int pid = 0;
  if (!(in >> pid) || pid <= 0) return;
  if (exe_of(pid) != std::filesystem::weakly_canonical(kWmd).string()) return;
  kill(pid, SIGKILL);
  for (auto end = clock::now() + std::chrono::seconds(kWaitSeconds);
       kill(pid, 0) == 0 && clock::now() < end;) {
    waitpid(pid, nullptr, WNOHANG);
    pause_briefly();
  }
}

}  // namespace

void restore_setup_lib() {
  const std::string aside = kSetupLib + ".aside";
  if (access(aside.c_str(), F_OK) != 0) return;
  if (rename(aside.c_str(), kSetupLib.c_str()) != 0)  // replaces a stand-in copy, if one is there
    ADD_FAILURE() << "cannot put " << kSetupLib << " back: " << strerror(errno);
}

void set_setup_lib_aside(const std::string &replacement) {
  ASSERT_EQ(rename(kSetupLib.c_str(), (kSetupLib + ".aside").c_str()), 0) << strerror(errno);
  // A copy, so that nothing written to the installed path later can reach the original.
  if (!replacement.empty()) std::filesystem::copy_file(replacement, kSetupLib);
}

client_result ctlbus(const std::vector<std::string> &args) {
  char tmpl[] = "/tmp/wmd_ctlbus_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  std::vector<std::string> argv = {kCtlbus, "-t", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  client_result result;
  {
    process client(argv, {"LD_LIBRARY_PATH=" + kLibDir}, tmpl);
    const exit_info info = client.wait();
    result.status = info.exited ? info.code : -1;
  }
  result.out = read_file(tmpl);
  unlink(tmpl);
  return result;
}

std::vector<std::string> log_lines() { return split_lines(read_file(kLogFile)); }

std::string strip_real_prefix(const std::string &line) {
  static const std::regex prefix(
      R"(^\[(DEBUG|WARNING|ERROR)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) return line;
  return m[1].str() + " " + m.suffix().str();
}

std::string last_line_but_verdicts(const std::vector<std::string> &stripped) {
  static const std::regex verdict(R"(WARNING \S+: gateway \S+ (online|offline|degraded) .*)");
  for (auto it = stripped.rbegin(); it != stripped.rend(); ++it)
    if (!std::regex_match(*it, verdict)) return *it;
  return "";
}

void DaemonTest::SetUp() {
  // The forked daemon stays ours to reap. User-mode emulators do not offer this.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    if (errno == EINVAL) GTEST_SKIP() << "no child subreaper here (user-mode emulation)";
    FAIL() << "PR_SET_CHILD_SUBREAPER: " << strerror(errno);
  }
  ASSERT_EQ(access(kWmd.c_str(), X_OK), 0) << kWmd;
  restore_setup_lib();
  end_leftover_daemon();
  for (const char *d : {"/var/run/network", "/var/log/network", "/etc/networkmanagement"})
    std::filesystem::create_directories(kRoot + d);
  std::filesystem::remove(kPidFile);
  std::filesystem::remove(kLogFile);

  const std::string tmpl = make_temp_dir("/tmp", "wmd_e2e_");
  dir_ = tmpl;
  journal_path_ = dir_ + "/journal";
  script_path_ = dir_ + "/script.json";
  std::ofstream(kInfoFile, std::ios::trunc)
      << R"({"ports": {"wan0": {"ifname": "lo", "role": "wan", "ip4_gw": "127.0.0.1", "isp_bw": 100000}}})";
}

void DaemonTest::TearDown() {
  for (pid_t pid : adopted_) end_pid(pid);
  end_leftover_daemon();
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  restore_setup_lib();
  std::filesystem::remove_all(dir_);
}

std::vector<std::string> DaemonTest::real_env() const { return {"LD_LIBRARY_PATH=" + kLibDir}; }

std::vector<std::string> DaemonTest::double_env(const std::string &script_members) {
  // The daemon also opens the library by its installed path, so the double stands in there and is
  // loaded from there. A second library opened beside it would run its start-up code over the
  // double's log stream, which the double's symbols interpose.
  set_setup_lib_aside(kDoubleDir + "/libveltosetup.so.1");
  std::ofstream(script_path_, std::ios::trunc)
      << "{" << fixed_log_script() << (script_members.empty() ? "" : ", " + script_members) << "}";
  return {"LD_LIBRARY_PATH=" + kLibDir, "VELTO_SETUP_SCRIPT=" + script_path_,
          "VELTO_SETUP_JOURNAL=" + journal_path_};
}

bool DaemonTest::wait_serving(pid_t daemon) {
  const auto end = clock::now() + std::chrono::seconds(kWaitSeconds);
  while (clock::now() < end) {
    if (daemon > 0 && has_ended(daemon)) return false;
    if (access(kSocket.c_str(), F_OK) == 0 && ctlbus({"help", "VeltoWmd"}).status == 0) return true;
    pause_briefly();
  }
  return false;
}

}  // namespace e2e
