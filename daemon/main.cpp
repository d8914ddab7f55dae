// velto_wmd, the WAN monitor daemon. Any argument keeps it in the foreground.
#include <cstdlib>

#include "velto_wmd.h"

int main(int argc, char **argv) {
  open_daemon_log();
  if (const int running = check_running_instance()) exit(running);
  if (argc > 1)
    enter_foreground();
  else
    daemonize();
  log_debug("===== Velto_WMD START =====");
  write_pid_file();
  startup_reload();

  run_service();

  log_debug("===== Velto_WMD STOP =====");
  return 0;
}
