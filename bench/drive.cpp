// Sends one command to velto_wmd COUNT times, one call after the other: the load under which the
// daemon is profiled (see README.md). Usage: bench_drive COUNT COMMAND [BODY]
#include <ctlbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  if (argc < 3 || atoi(argv[1]) <= 0) {
    fprintf(stderr, "usage: bench_drive COUNT COMMAND [BODY]\n");
    return 2;
  }
  const int count = atoi(argv[1]);
  const char *body = argc > 3 ? argv[3] : "";
  for (int i = 0; i < count; ++i) {
    char *reply = nullptr;
    size_t len = 0;
    const int status = cbus_call("VeltoWmd", argv[2], body, strlen(body), 30000, &reply, &len);
    free(reply);
    if (status != CBUS_OK) {
      fprintf(stderr, "bench_drive: call %d: %s\n", i + 1, cbus_strerror(status));
      return 1;
    }
  }
  return 0;
}
