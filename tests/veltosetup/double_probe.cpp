// Creates, starts and destroys one object and prints what the library answered, so that a test
// can run it against the real library or, through LD_LIBRARY_PATH, against the double.
#include <veltosetup.h>

#include <cstdio>

int main() {
  WmObj *obj = nullptr;
  int created = Create_wm_obj(&obj, "vtprobe0", "192.0.2.1", 100);
  if (created != 0 || !obj) return 1;
  int started = obj->start();
  std::string slave = obj->get_slave();
  delete obj;
  printf("create %d start %d slave %s\n", created, started, slave.c_str());
  return 0;
}
