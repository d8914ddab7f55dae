// velto_wmd, the WAN monitor daemon: exported globals, the command table, the handler form and the
// pool reload. The globals below are exported from the executable under these exact names, so that
// the libraries loaded into the process can bind to them.
#ifndef VELTO_WMD_H
#define VELTO_WMD_H

#include <ctlbus.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Fixed paths of the daemon.
#define WMD_LOG_FILE VELTO_LOG_DIR "/velto_wmd.log"
#define WMD_PID_FILE VELTO_RUN_DIR "/velto_wmd.pid"
#define WMD_DEVICE_INFO_FILE VELTO_DEVICE_INFO_PATH
#define WMD_SETUP_LIB VELTO_LIB_DIR "/libveltosetup.so.1"
#define WMD_SERVICE_NAME "VeltoWmd"
#define WMD_STATE_EVENT "wan.state"  // the bus event of each gateway state change
#define WMD_LINK_EVENT "wan.link"    // the bus event of each link going down or up

// Pool of monitored interfaces, in pool order; every pointer owns its object. Guarded by wm_lck.
extern std::vector<WmObj *> wm_obj_pool;
extern std::mutex wm_lck;
// Only ever try-locked, by on_signal: one shutdown at a time. Taken before wm_lck, never after it.
extern std::mutex sig_lck;
extern const char *help_msg;

// A command handler: the request's bus I/O handle and descriptor in, 0 or a negative code out.
// Handlers never free the handle nor close the descriptor; service_handler does both.
typedef int (*cmd_handler)(cbus_io *io, int fd);

// One request as a command's work sees it (envelope.h).
struct request;
// A command's own work: it reads the parsed request and sets the reply's outcome.
typedef void (*command_work)(request &rq);

// What the daemon's own handler answers a request without a body.
enum class body_less {
  refused,        // "IO Read failed." with -3024, no work done
  no_input_data,  // "No input data." with -3003, no work done
  goes_on,        // the work runs as for a body without members
};

// What the daemon's own handler returns to dispatch after a successful reply write.
enum class handler_result {
  zero,   // always 0
  error,  // the reply's "error"
  own,    // whatever the work put into request::ret (0 unless it set it)
};

// One command with all its facts. The daemon's own handler of a command is framed<work>
// (envelope.h), which runs the work through the request frame as the rest of its row says.
struct cmd_entry {
  const char *name;  // first member: cmd_compare takes an entry as the address of a name pointer
  const char *help_text;
  cmd_handler handler;
  body_less without_body;
  handler_result returns;
};

constexpr int CMD_COUNT = 9;
extern cmd_entry cmd_tbl[CMD_COUNT];

// Daemon error codes.
enum : int {
  WMD_OK = 0,
  WMD_ERR_UNSPEC = -3001,
  WMD_ERR_SERVE = -3002,  // the bus service cannot start serving (start-up only: exit value)
  WMD_ERR_MISSING_INPUT = -3003,
  WMD_ERR_NOT_FOUND = -3005,
  WMD_ERR_DUPLICATE = -3006,
  WMD_ERR_PID_FILE = -3016,
  WMD_ERR_JSON_PARSE = -3019,
  WMD_ERR_LINK_LIB = -3021,
  WMD_ERR_IO_READ = -3024,
  WMD_ERR_REPLY_WRITE = -3025,
};

extern "C" void service_handler(const char *command, cbus_io *io, int fd);

int load_cmd_symbols();
int cmd_compare(const void *a, const void *b);
void sort_cmd_table();
cmd_entry *find_cmd(const char *name);  // bisection over the sorted table; null when absent
int help_handler(cbus_io *io, int fd);

int reload_monitor_iface(const std::string &path);
// reload_monitor_iface for a request. Reloads take turns; one that comes while another of the same
// path waits for its turn joins that one and shares its outcome (its result, or the error it
// raised), so that only one parsed copy of the file is held at a time however many peers ask.
int reload_in_turn(const std::string &path);
// Destroys every pooled object and empties the pool; the caller holds wm_lck.
void empty_pool_locked();

// Set when on_signal begins and never cleared: from then on only on_signal changes the pool.
extern std::atomic<bool> shutting_down;
// What a pool holder raises once the shutdown has begun, so that its request is answered on the
// error path and the pool is left to on_signal.
struct shutdown_begun : std::runtime_error {
  shutdown_begun() : std::runtime_error("the daemon is shutting down") {}
};
// wm_lck held for a look through or a change of the pool by a request; raises shutdown_begun
// (with wm_lck released) once the shutdown has begun.
std::unique_lock<std::mutex> hold_pool();

// Start-up and shutdown, in the order main calls them. Each start-up step returns 0 or the code
// that main passes to exit; a process sees its low 8 bits, so -3001, -3002, -3016 and -3021 are
// the exit statuses 71, 70, 56 and 51.
void open_daemon_log();
void raise_descriptor_limit();
void copy_errors_to_stderr(bool on);  // ERROR lines to standard error too (foreground mode)
int check_running_instance();
void enter_foreground();
int daemonize();  // 0 in the child, the child's PID in the parent
int write_pid_file();
void replay_startup_signal();  // the shutdown signal noted after the reload, sent again for the bus
int startup_reload();  // a failed reload is logged, never fatal; the shutdown signal that came, or 0
int run_service();
void discard_pool();  // destroys every pooled object under wm_lck
void on_signal(int signo);
// The WAN setup library's change receiver: each change as a WMD_STATE_EVENT or WMD_LINK_EVENT
// on the bus service svc.
void publish_wan_change(const wm_state_change &c, void *svc);

// Each command's work, bearing its command's name (handlers/).
void Add_monitor_iface(request &rq);
void Del_monitor_iface(request &rq);
void Show_monitor_iface(request &rq);
void Reload_monitor_iface(request &rq);
void Reload_condition(request &rq);
void Reset_iface_bandwidth(request &rq);
void Setup_debug(request &rq);
void Nexthop_Ping_Test(request &rq);
void Rglink_Ping_Test(request &rq);

// Log lines: check_file_size(log_target), the level tag, get_cur_time(), the message pieces one
// after the other (texts and decimal numbers), then a line end, unless the message already ends in
// "\n" or the line is left open. Each line is composed whole and written in one call.
enum class log_level { debug, warning, error };

// Text that came from a peer (a command name, a body, a member's value, a path): each log line
// writes it through escape_peer_text, so that no input can end a line or reach a terminal raw.
struct from_peer {
  explicit from_peer(std::string_view t) : text(t) {}
  std::string_view text;
};
// A line feed as the two characters "\n"; every other control character (C0, DEL, C1) and every
// byte that is no part of well-formed UTF-8 as "\xHH"; all else as it stands.
std::string escape_peer_text(std::string_view text);

void log_write(log_level level, const std::string &message, bool leave_open = false);
// Called by log_write with the message of every ERROR line.
void echo_error(const std::string &message);

namespace wmd_log_detail {
inline void append(std::string &out, const std::string &s) { out += s; }
inline void append(std::string &out, const char *s) { out += s; }
inline void append(std::string &out, char c) { out += c; }
inline void append(std::string &out, const from_peer &p) { out += escape_peer_text(p.text); }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
inline void append(std::string &out, T v) {
  out += std::to_string(v);
}
template <typename... A>
std::string compose(const A &...pieces) {
  std::string out;
  (append(out, pieces), ...);
  return out;
}
}  // namespace wmd_log_detail

template <typename... A>
void log_debug(const A &...pieces) {
  log_write(log_level::debug, wmd_log_detail::compose(pieces...));
}
template <typename... A>
void log_warning(const A &...pieces) {
  log_write(log_level::warning, wmd_log_detail::compose(pieces...));
}
template <typename... A>
void log_error(const A &...pieces) {
  log_write(log_level::error, wmd_log_detail::compose(pieces...));
}

#endif
