// Start-up, single instance, daemonising, the PID file, the life of the bus service and shutdown.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

#include "dispatch.h"
#include "errors.h"
#include "extensions.h"
#include "lifecycle.h"
#include "pool.h"
#include "wan_events.h"
#include "wmd_log.h"
#include "wmd_paths.h"

std::mutex sig_lck;

namespace velto::wmd {

namespace {

// Set before cbus_start; the bus delivers on_signal only while cbus_start runs.
cbus_service *svc_handle = nullptr;

// The PID file, open and locked from the single-instance guard to the end of the process: the
// lock, not the number in the file, tells a live instance. flock rather than fcntl, because the
// lock belongs to the open file, which the daemonised child keeps after its parent has gone.
int pid_fd = -1;

// The instance lock: a listening socket in the abstract namespace, named after the PID file.
// Unlike the PID file's lock it cannot be defeated by deleting a file, and the kernel releases it
// when the process ends, however it ends. Its peer credentials name the process that serves.
int instance_fd = -1;
constexpr int kInstanceBacklog = 8;

bool errors_to_stderr = false;

// A shutdown signal that arrived during the start-up reload, and the seconds the reload may still
// take before the process ends without the orderly shutdown.
volatile sig_atomic_t startup_signal = 0;
constexpr unsigned kStartupStopSeconds = 2;

// A shutdown signal that came between the start-up reload and the bus taking the signals.
volatile sig_atomic_t gap_signal = 0;

void ignore_result(int) {}

std::string base_name(const std::string &path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The start of a small file, up to 4 KiB; empty when it cannot be read. Opened close-on-exec, as
// every descriptor of the daemon is: a hook must inherit none of them.
std::string read_small_file(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  char buf[4096];
  size_t len = 0;
  while (len < sizeof buf) {
    const ssize_t n = read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  return std::string(buf, len);
}

// Whether a live process is a velto_wmd, by its command name or by its program file. A PID file
// left by a power cut may name a process of some other program by now.
bool is_velto_wmd(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream comm(read_small_file(proc + "/comm"));
  std::string name;
  if (std::getline(comm, name) && name == "velto_wmd") return true;

  char exe[PATH_MAX];
  const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n <= 0) return false;
  return base_name(std::string(exe, static_cast<size_t>(n))) == "velto_wmd";
}

// The number at the start of the PID file, as formatted extraction reads it; 0 for none.
int read_pid_number() {
  std::istringstream in(read_small_file(WMD_PID_FILE));
  int pid = 0;
  in >> pid;
  return pid;
}

int refuse(int pid) {
  log_error("VELTO_WMD is now running, PID: ", pid);
  return WMD_ERR_UNSPEC;
}

// The lock's address: the PID file's path, or its FNV-1a hash where the path is too long.
socklen_t instance_address(sockaddr_un &addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  std::string name = std::string("velto_wmd:") + WMD_PID_FILE;
  if (name.size() >= sizeof addr.sun_path - 1) {
    uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : std::string(WMD_PID_FILE)) hash = (hash ^ c) * 1099511628211ULL;
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    name = std::string("velto_wmd:") + hex;
  }
  memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The process that holds the instance lock, by the credentials its socket gives a connection;
// 0 when it cannot be told (its queue of connections is full).
int instance_holder() {
  sockaddr_un addr;
  const socklen_t len = instance_address(addr);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ucred cred{};
  socklen_t cred_len = sizeof cred;
  const bool told = connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 &&
                    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0;
  close(fd);
  return told ? static_cast<int>(cred.pid) : 0;
}

// Takes the instance lock. 0 when this process holds it, or when sockets are not to be had (the
// PID file's lock then decides alone); else the holder's PID, or -1 when it cannot be told.
int take_instance_lock() {
  if (instance_fd >= 0) return 0;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un addr;
  const socklen_t len = instance_address(addr);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), len) != 0 ||
      listen(fd, kInstanceBacklog) != 0) {
    const int err = errno;
    close(fd);
    if (err != EADDRINUSE) return 0;
    const int holder = instance_holder();
    return holder > 0 ? holder : -1;
  }
  instance_fd = fd;
  return 0;
}

// 0 with the instance lock held (or not to be had); the refusal when another process holds it.
int guard_instance() {
  const int holder = take_instance_lock();
  if (holder == 0) return 0;
  return refuse(holder > 0 ? holder : read_pid_number());
}

// Called by the process that serves: listening again gives the lock its credentials, so that a
// refused start names this process rather than the parent that forked it.
void claim_instance_lock() {
  if (instance_fd >= 0) ignore_result(listen(instance_fd, kInstanceBacklog));
}

// Opens the PID file (created 0644, which a umask can only narrow) and takes its lock. 0 with
// pid_fd set; -1 when another process holds the lock; -2 when the file cannot be opened.
int lock_pid_file() {
  // No link followed: an instance run as root must not write through one that the daemon's user
  // may have put in the shared PID folder.
  const int fd = open(WMD_PID_FILE, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -2;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    // A file system without locks leaves the number in the file to decide.
    return err == EWOULDBLOCK ? -1 : -2;
  }
  pid_fd = fd;
  return 0;
}

void release_pid_file() {
  if (pid_fd >= 0) close(pid_fd);
  pid_fd = -1;
}

// The datagram that tells a service manager how the start goes (READY=1, STOPPING=1), sent to the
// socket named by NOTIFY_SOCKET: a path, or an abstract name written with a leading '@'.
void notify_service_manager(const std::string &state) {
  const char *where = getenv("NOTIFY_SOCKET");
  if (where == nullptr || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = strlen(where);
  if (len < 2 || len >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, where, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ignore_result(static_cast<int>(sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr *>(&addr), addr_len)));
  close(fd);
}

void notify_ready(void *) { notify_service_manager("READY=1\nMAINPID=" + std::to_string(getpid())); }

// Has the bus call notify_ready once its threads serve, where it offers that; false where not.
bool tell_ready_when_serving(cbus_service *svc) {
  const auto set_serving = extensions().set_serving;
  return set_serving != nullptr && set_serving(svc, notify_ready, nullptr) == 0;
}

// Ends the process by the signal's default effect, as if no handler had been set.
void end_by(int signo) {
  signal(signo, SIG_DFL);
  raise(signo);
}

void on_startup_signal(int signo) {
  if (startup_signal != 0) {
    end_by(signo);  // asked twice: no more waiting
    return;
  }
  startup_signal = signo;
  alarm(kStartupStopSeconds);
}

void on_gap_signal(int signo) { gap_signal = signo; }

void on_startup_deadline(int) { end_by(startup_signal != 0 ? startup_signal : SIGTERM); }

void set_startup_handlers(void (*shutdown)(int), void (*deadline)(int)) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read that waits is interrupted and the reload fails fast
  sa.sa_handler = shutdown;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = deadline;
  sigaction(SIGALRM, &sa, nullptr);
}

}  // namespace

void open_daemon_log() { reopen_setup_logger(WMD_LOG_FILE); }

void copy_errors_to_stderr(bool on) { errors_to_stderr = on; }

void echo_error(const std::string &message) {
  if (!errors_to_stderr) return;
  std::string line = message;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // Where standard error is the journal, the "<3>" prefix gives the line the error priority.
  const char *journal = getenv("JOURNAL_STREAM");
  line = (journal != nullptr && *journal != '\0' ? "<3>" : "velto_wmd: ") + line + "\n";
  ignore_result(static_cast<int>(write(STDERR_FILENO, line.data(), line.size())));
}

void raise_descriptor_limit() {
  // Every monitored object holds descriptors; the soft limit is raised as far as allowed.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int check_running_instance() {
  // The instance lock first: a process that is not the one instance must end before it creates
  // or reads anything, also when the PID file has been deleted under the live daemon.
  if (const int refused = guard_instance()) return refused;
  const int locked = lock_pid_file();
  if (locked == -1) return refuse(read_pid_number());

  // Unlocked: an instance that holds no lock is still told by the number in the file.
  const int pid = read_pid_number();
  // This process is no other instance, even when a stale file names it after a reboot.
  if (pid == 0 || pid == getpid()) return 0;
  if (kill(pid, 0) != 0 || !is_velto_wmd(pid)) return 0;
  release_pid_file();
  return refuse(pid);
}

void enter_foreground() {
  fputs("velto_wmd entered foreground mode.\n", stdout);
  fflush(stdout);
}

int daemonize() {
  const pid_t pid = fork();
  if (pid < 0) return WMD_ERR_UNSPEC;
  if (pid > 0) return pid;

  // Results are not looked at: a daemon without these still serves.
  setsid();
  close(0);
  close(1);
  close(2);
  ignore_result(open("/dev/null", O_RDWR));  // descriptor 0
  ignore_result(dup(0));
  ignore_result(dup(0));
  ignore_result(chdir("/"));
  return 0;
}

int write_pid_file() {
  if (const int refused = guard_instance()) return refused;
  claim_instance_lock();
  // The guard could not open the file before (its folder may have appeared since): try again.
  if (pid_fd < 0) {
    const int locked = lock_pid_file();
    if (locked == -1) return refuse(read_pid_number());
    if (locked == -2) {
      log_error("Open PID file: ", WMD_PID_FILE, " failed.\n");
      return WMD_ERR_PID_FILE;
    }
  }
  const pid_t pid = getpid();
  log_debug("PID: ", pid);
  const std::string text = std::to_string(pid);
  if (ftruncate(pid_fd, 0) != 0 ||
      pwrite(pid_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    log_error("Open PID file: ", WMD_PID_FILE, " failed.\n");
    return WMD_ERR_PID_FILE;
  }
  return WMD_OK;
}

int startup_reload() {
  // SIGINT and SIGTERM stop a start-up that is still loading: the reload ends (a read that waits
  // is interrupted), then the objects made so far are destroyed in order. A reload that does not
  // end in time, or a second signal, ends the process at once. The library's threads take no
  // signals, so these handlers only ever run on this thread.
  startup_signal = 0;
  gap_signal = 0;
  set_startup_handlers(on_startup_signal, on_startup_deadline);

  int result = 0;
  try {
    result = reload_monitor_iface(WMD_DEVICE_INFO_FILE);
  } catch (const std::exception &) {
    result = WMD_ERR_UNSPEC;
  }
  alarm(0);
  // Until the bus takes the two signals, one that comes is only noted, to be sent again once the
  // bus has them (replay_startup_signal), instead of ending the process by its default effect.
  // Noted rather than blocked: a bus may take signals with handlers, which a mask left blocked
  // would never let run.
  set_startup_handlers(on_gap_signal, SIG_DFL);
  if (result != 0) log_error("Startup reloading monitor iface failed.");
  const int signo = startup_signal;
  if (signo != 0) on_signal(signo);
  return signo;
}

void replay_startup_signal() {
  const int signo = gap_signal;
  gap_signal = 0;
  // To the process, not this thread: a bus that reads signals on a thread of its own sees only
  // those sent to the process.
  if (signo != 0) kill(getpid(), signo);
}

int run_service() {
  if (const int bound = load_cmd_symbols()) return bound;
  sort_cmd_table();
  report_extensions();
  for (const int signo : {SIGINT, SIGTERM}) {
    // Without it the signal could never stop the daemon: a start-up that failed. Only a negative
    // result is taken as failure, whatever else a bus may return on success.
    if (cbus_signal(signo, on_signal) < 0) {
      const int err = errno;
      log_error("Register signal: ", signo, " failed: ", strerror(err), ".");
      return WMD_ERR_SERVE;
    }
  }

  replay_startup_signal();

  svc_handle = cbus_create(WMD_SERVICE_NAME, 4, CBUS_F_SIGNALS, service_handler);
  if (svc_handle == nullptr) {
    const int err = errno;
    log_error("Create service: ", WMD_SERVICE_NAME, " failed: ", strerror(err), " (",
              VELTO_CTLBUS_DIR "/" WMD_SERVICE_NAME ".sock).\n");
    return WMD_ERR_UNSPEC;
  }
  start_wan_events(svc_handle);
  // READY=1 once the bus says its threads serve; a bus that cannot say so gets it now, when the
  // socket already listens and a request waits in its queue until cbus_start.
  if (!tell_ready_when_serving(svc_handle)) notify_ready(nullptr);
  log_debug("ctlbus start.");
  errno = 0;
  const int started = cbus_start(svc_handle);
  const int start_err = errno;
  if (started < 0)
    log_error("Start service: ", WMD_SERVICE_NAME, " failed",
              start_err != 0 ? std::string(": ") + strerror(start_err) : std::string(), ".");

  log_debug("ctlbus freeing.");
  stop_wan_events();
  cbus_free(svc_handle);
  svc_handle = nullptr;
  log_debug("ctlbus free done.");
  return started < 0 ? WMD_ERR_SERVE : WMD_OK;
}

void discard_pool() {
  std::lock_guard<std::mutex> hold(wm_lck);
  empty_pool_locked();
}

void on_signal(int signo) {
  std::unique_lock<std::mutex> one_shutdown(sig_lck, std::try_to_lock);
  if (!one_shutdown.owns_lock()) return;
  shutting_down = true;  // requests that get wm_lck from now on leave the pool alone

  notify_service_manager("STOPPING=1");
  log_warning("onSignal: ", signo);
  cbus_stop(svc_handle);  // without a service yet (a start-up still loading) it does nothing
  discard_pool();
  stop_extension_tests();
  Stop_nexthop_udp_test();
  stop_extension_hooks();
  log_warning("onSignal done.");
}

}  // namespace velto::wmd
