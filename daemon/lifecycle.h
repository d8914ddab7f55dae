// Start-up and shutdown, in the order main calls them. Each start-up step returns 0 or the code
// that main passes to exit; a process sees its low 8 bits, so -3001, -3002, -3016 and -3021 are
// the exit statuses 71, 70, 56 and 51.
#ifndef VELTO_WMD_LIFECYCLE_H
#define VELTO_WMD_LIFECYCLE_H

namespace velto::wmd {

void open_daemon_log();
void raise_descriptor_limit();
void copy_errors_to_stderr(bool on);  // ERROR lines to standard error too (foreground mode)
int check_running_instance();
void enter_foreground();
int daemonize();  // 0 in the child, the child's PID in the parent
int write_pid_file();
void replay_startup_signal();  // the shutdown signal noted after the reload, sent again for the bus
// A failed reload is logged, never fatal; returns the shutdown signal that came, or 0.
int startup_reload();
int run_service();
void discard_pool();  // destroys every pooled object under wm_lck
void on_signal(int signo);

}  // namespace velto::wmd

#endif
