// Start-up, single instance, daemonising, the PID file, the life of the bus service and shutdown.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "velto_wmd.h"

std::mutex sig_lck;

namespace {

// Set before cbus_start; the bus delivers on_signal only while cbus_start runs.
cbus_service *svc_handle = nullptr;

void ignore_result(int) {}

std::string base_name(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a live process is a velto_wmd, by its command name or by its program file. A PID file
// left by a power cut may name a process of some other program by now.
bool is_velto_wmd(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (std::getline(comm, name) && name == "velto_wmd") return true;

  char exe[PATH_MAX];
  const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  return base_name(std::string(exe, static_cast<size_t>(n))) == "velto_wmd";
}

}  // namespace

void open_daemon_log() { reopen_setup_logger(WMD_LOG_FILE); }

int check_running_instance() {
  std::ifstream in(WMD_PID_FILE);
  if (!in.is_open()) return 0;
  int pid = 0;
  in >> pid;  // no number at the start leaves 0
  in.close();
  if (pid == 0) return 0;
  // This process is no other instance, even when a stale file names it after a reboot.
  if (pid == getpid()) return 0;
  if (kill(pid, 0) != 0 || !is_velto_wmd(pid)) return 0;
  log_error("VELTO_WMD is now running, PID: ", pid);
  return WMD_ERR_UNSPEC;
}

void enter_foreground() {
  fputs("velto_wmd entered foreground mode.\n", stdout);
  fflush(stdout);
}

void daemonize() {
  const pid_t pid = fork();
  if (pid < 0) exit(WMD_ERR_UNSPEC);
  if (pid > 0) exit(0);

  // Results are not looked at: a daemon without these still serves.
  setsid();
  close(0);
  close(1);
  close(2);
  ignore_result(open("/dev/null", O_RDWR));  // descriptor 0
  ignore_result(dup(0));
  ignore_result(dup(0));
  ignore_result(chdir("/"));
}

void write_pid_file() {
  std::ofstream out(WMD_PID_FILE, std::ios::out | std::ios::trunc);
  if (!out.good()) {
    log_error("Open PID file: ", WMD_PID_FILE, " failed.\n");
    exit(WMD_ERR_PID_FILE);
  }
  const pid_t pid = getpid();
  log_debug("PID: ", pid);
  out << pid;
  out.close();
}

void startup_reload() {
  // Threads that the library starts for the objects inherit this mask: a SIGINT or SIGTERM must
  // never land on one of them, where the bus cannot turn it into on_signal. Until the bus takes
  // the signals over, they keep their default effect on this thread once the mask is restored.
  sigset_t shutdown_signals, before;
  sigemptyset(&shutdown_signals);
  sigaddset(&shutdown_signals, SIGINT);
  sigaddset(&shutdown_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &shutdown_signals, &before);

  int result = 0;
  try {
    result = reload_monitor_iface(WMD_DEVICE_INFO_FILE);
  } catch (const std::exception &) {
    result = WMD_ERR_UNSPEC;
  }
  if (result != 0) log_error("Startup reloading monitor iface failed.");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void run_service() {
  load_cmd_symbols();
  sort_cmd_table();
  cbus_signal(SIGINT, on_signal);
  cbus_signal(SIGTERM, on_signal);

  svc_handle = cbus_create(WMD_SERVICE_NAME, 4, CBUS_F_SIGNALS, service_handler);
  if (svc_handle == nullptr) {
    log_error("Create service: ", WMD_SERVICE_NAME, " failed.\n");
    exit(WMD_ERR_UNSPEC);
  }
  log_debug("ctlbus start.");
  cbus_start(svc_handle);

  log_debug("ctlbus freeing.");
  cbus_free(svc_handle);
  svc_handle = nullptr;
  log_debug("ctlbus free done.");
}

void on_signal(int signo) {
  std::unique_lock<std::mutex> one_shutdown(sig_lck, std::try_to_lock);
  if (!one_shutdown.owns_lock()) return;

  log_warning("onSignal: ", signo);
  cbus_stop(svc_handle);
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    empty_pool_locked();
  }
  Stop_rglink_ping_tests();
  Stop_nexthop_udp_test();
  log_warning("onSignal done.");
}
