// Starts the monitor and both link tests, then leaves main with all of them running: the library
// must end its threads while the process exits. Exit status: 0, or the step that failed.
#include <veltosetup.h>

WmObj *lo = nullptr;  // left to the end of the process on purpose

int main(int argc, char **argv) {
  if (argc != 2) return 1;
  reopen_setup_logger(argv[1]);
  if (Create_wm_obj(&lo, "lo", "127.0.0.1", 1000) != 0) return 2;
  lo->setup_dbg(1);
  if (lo->start() != 0) return 3;
  if (Start_nexthop_udp_test() != 0) return 4;
  if (Start_rglink_ping_test(600) != 0) return 5;
  return 0;
}
