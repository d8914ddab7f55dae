// Logs to the file named by the first argument, then creates and starts one object (interface and
// gateway from the next two) and prints the codes: "create C start S". Run under a fault preload,
// it shows what a start that cannot have its threads or descriptors logs.
#include <cstdio>
#include <string>

#include <veltosetup.h>

int main(int argc, char **argv) {
  if (argc != 4) return 1;
  reopen_setup_logger(argv[1]);
  WmObj *obj = nullptr;
  const int created = Create_wm_obj(&obj, argv[2], argv[3], 0);
  const int started = obj ? obj->start() : 0;
  std::printf("create %d start %d\n", created, started);
  delete obj;
  reopen_setup_logger("");
  return 0;
}
