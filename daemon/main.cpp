// velto_wmd, the WAN monitor daemon. Any argument keeps it in the foreground.
#include <signal.h>

#include <velto/heap.h>

#include "lifecycle.h"
#include "wmd_log.h"

int main(int argc, char **argv) {
  using namespace velto::wmd;
  // Request threads come and go with the load: few arenas, and blocks of 64 KiB and more (large
  // requests and replies) back to the system when freed.
  velto::heap_settings(2, 64 * 1024);
  const bool foreground = argc > 1;
  open_daemon_log();
  // Help texts also go to standard output, which may be a pipe nobody reads any more.
  signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  copy_errors_to_stderr(foreground);
  if (const int running = check_running_instance()) return running;
  if (foreground) {
    enter_foreground();
  } else if (const int forked = daemonize()) {
    return forked > 0 ? 0 : forked;  // the parent ends with 0, a failed fork with its code
  }
  log_debug("===== Velto_WMD START =====");
  if (const int written = write_pid_file()) return written;
  // A SIGINT or SIGTERM during the start-up reload has already shut the pool down.
  if (startup_reload() == 0) {
    if (const int served = run_service()) {
      discard_pool();  // the objects' shaping goes with them
      return served;
    }
  }
  log_debug("===== Velto_WMD STOP =====");
  return 0;
}
