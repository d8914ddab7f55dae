// velto_wmd, the WAN monitor daemon. Any argument keeps it in the foreground.
#include <signal.h>

#include <cstdlib>  // first, so that __GLIBC__ is known below
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "velto_wmd.h"

int main(int argc, char **argv) {
#ifdef __GLIBC__
  // Request threads come and go with the load. With few malloc arenas, memory that one frees
  // serves the next instead of staying in an arena of its own after a burst; blocks of 64 KiB
  // and more (a thread's read buffer, large replies) go back to the system when freed.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
#endif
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
