/*
 * Starts programs, waits for them under a deadline and puts the staging root into a known state
 * around each test. process forks and execs with the output sent to a file, and wait_pid polls for
 * the end. DaemonTest builds on both: SetUp clears leftovers, real_env or double_env supplies the
 * daemon's environment, wait_serving probes it through ctlbus, and TearDown ends what remains. The
 * library path, PID file and log are shared between tests, so two of them must not run on one root
 * at the same time.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

extern char **environ;

namespace e2e {

const std::string kRoot = VELTO_ROOT;
const std::string kWmd = kRoot + "/usr/sbin/velto_wmd";
const std::string kCtlbus = kRoot + "/usr/bin/ctlbus";
const std::string kLibDir = kRoot + "/usr/lib";
const std::string kDoubleDir = WMD_SETUP_DOUBLE_DIR;
const std::string kSetupLib = kLibDir + "/libveltosetup.so.1";
const std::string kPidFile = kRoot + "/var/run/network/velto_wmd.pid";
const std::string kLogFile = kRoot + "/var/log/network/velto_wmd.log";
const std::string kInfoFile = kRoot + "/etc/networkmanagement/device_info.json";
const std::string kSocket = kRoot + "/run/ctlbus/VeltoWmd.sock";

namespace {

using clock = std::chrono::steady_clock;

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

exit_info decode(int status) {
  exit_info info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signo = WTERMSIG(status);
  }
  return info;
}

// Whether pid (a child) has ended, without reaping it.
bool has_ended(pid_t pid) {
  // Must start zeroed: with WNOHANG, waitid also returns 0 while the child still runs, and si_pid
  // staying 0 is what tells the two apart. WNOWAIT leaves the exit status for a later
  // process::wait. A pid that is no child counts as ended.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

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
  // The number may since belong to an unrelated program, so it is killed only when its program
  // file is the installed daemon. A process that is gone yields an empty path and fails this test
  // too.
  if (exe_of(pid) != std::filesystem::weakly_canonical(kWmd).string()) return;
  kill(pid, SIGKILL);
  for (auto end = clock::now() + std::chrono::seconds(kWaitSeconds);
       kill(pid, 0) == 0 && clock::now() < end;) {
    // If the daemon is a child of this process, it stays a zombie that kill(pid, 0) still finds
    // until it is reaped here. For any other process the call just fails.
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

process::process(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &out_path, const std::string &cwd,
                 const std::function<void()> &in_child) {
  // The test's environment with the given variables put in or replaced.
  std::map<std::string, std::string> vars_by_name;
  for (char **e = environ; *e; ++e) {
    const std::string var = *e;
    vars_by_name[var.substr(0, var.find('='))] = var;
  }
  for (const std::string &var : env) vars_by_name[var.substr(0, var.find('='))] = var;
  // The pointer arrays below point into these strings and into argv, so the list has to be
  // complete before the first c_str() is taken; growing it later could move them.
  std::vector<std::string> envs;
  for (const auto &v : vars_by_name) envs.push_back(v.second);
  std::vector<char *> args, vars;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &v : envs) vars.push_back(const_cast<char *>(v.c_str()));
  vars.push_back(nullptr);

  // Empties the buffer before the fork, so that the child does not start with a copy of pending
  // test output.
  fflush(stdout);
  pid_ = fork();
  if (pid_ == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_in = open("/dev/null", O_RDONLY);
    // 126 means that the child could not be prepared and 127 that execve failed. _exit keeps the
    // child from running the test program's exit handlers.
    if (out < 0 || null_in < 0) _exit(126);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (in_child) in_child();
    execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
}

process::~process() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

exit_info process::wait(int seconds) {
  if (pid_ <= 0 || reaped_) return {};
  exit_info info = wait_pid(pid_, seconds);
  // After a timeout neither field is set, so the process still counts as running and the
  // destructor kills it. Once it is reaped, its number may be reused and must not be signalled
  // again.
  reaped_ = info.exited || info.signo != 0;
  return info;
}

void process::signal(int signo) const {
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

exit_info wait_pid(pid_t pid, int seconds) {
  const auto end = clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0) return {};
    if (clock::now() >= end) {
      ADD_FAILURE() << "process " << pid << " still runs after " << seconds << " s";
      return {};
    }
    pause_briefly();
  }
}

void end_pid(pid_t pid) {
  if (pid <= 0) return;
  if (waitpid(pid, nullptr, WNOHANG) != 0) return;  // reaped now, or not ours
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

client_result ctlbus(const std::vector<std::string> &args) {
  char tmpl[] = "/tmp/wmd_ctlbus_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  std::vector<std::string> argv = {kCtlbus, "-t", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  client_result result;
  {
    // The inner scope ends the client, by force if it hung, before its output is read. A client
    // that was killed or timed out leaves the status at -1.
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
  // "[ERROR] 2031-02-03 04:05:06.789 x" becomes "ERROR x"; a second prefix further along the line
  // stays.
  return m[1].str() + " " + m.suffix().str();
}

void DaemonTest::SetUp() {
  // The forked daemon stays ours to reap. User-mode emulators do not offer this.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    if (errno == EINVAL) GTEST_SKIP() << "no child subreaper here (user-mode emulation)";
    FAIL() << "PR_SET_CHILD_SUBREAPER: " << strerror(errno);
  }
  ASSERT_EQ(access(kWmd.c_str(), X_OK), 0) << kWmd;
  restore_setup_lib();
  // Has to run before the PID file is removed, since that file is the only record of which process
  // to end.
  end_leftover_daemon();
  for (const char *d : {"/var/run/network", "/var/log/network", "/etc/networkmanagement"})
    std::filesystem::create_directories(kRoot + d);
  std::filesystem::remove(kPidFile);
  std::filesystem::remove(kLogFile);

  char tmpl[] = "/tmp/wmd_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  journal_path_ = dir_ + "/journal";
  script_path_ = dir_ + "/script.json";
  std::ofstream(kInfoFile, std::ios::trunc)
      << R"({"ports": {"wan0": {"ifname": "lo", "role": "wan", "ip4_gw": "127.0.0.1", "isp_bw": 100000}}})";
}

void DaemonTest::TearDown() {
  // Processes go first, because they may still use the library and the folder. The search through
  // the PID file then catches a daemon whose test failed before it could adopt it.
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
    // Gives up at once when the daemon has died instead of using up the whole wait. Each probe
    // that reaches the daemon is a real help request and so leaves a line in its log.
    if (daemon > 0 && has_ended(daemon)) return false;
    if (access(kSocket.c_str(), F_OK) == 0 && ctlbus({"help", "VeltoWmd"}).status == 0) return true;
    pause_briefly();
  }
  return false;
}

}  // namespace e2e
