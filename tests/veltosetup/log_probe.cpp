// Logs to the file named by the first argument, then creates and starts one object (interface and
// gateway from the next two), prints the codes, "create C start S", and keeps the object for the
// seconds of a fourth argument (none: it goes at once). Run under a fault preload, it shows what a
// start that cannot have its threads or descriptors logs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <veltosetup.h>

int main(int argc, char **argv) {
  if (argc != 4 && argc != 5) return 1;
  reopen_setup_logger(argv[1]);
  WmObj *obj = nullptr;
  const int created = Create_wm_obj(&obj, argv[2], argv[3], 0);
  const int started = obj ? obj->start() : 0;
  std::printf("create %d start %d\n", created, started);
  std::fflush(stdout);
  if (argc == 5) sleep(static_cast<unsigned>(std::atoi(argv[4])));
  delete obj;
  reopen_setup_logger("");
  return 0;
}
