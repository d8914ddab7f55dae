// Gives up the capabilities named after the first three arguments ("net_raw", "net_admin"),
// then creates and starts one object, resets its bandwidth and prints one JSON line:
// {"start": CODE, "reset": CODE, "state": STATE}. Exit status 0, or the step that failed.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <veltosetup.h>

namespace {

bool drop_capability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (cap % 32);
  data[cap / 32].effective &= ~bit;
  data[cap / 32].permitted &= ~bit;
  data[cap / 32].inheritable &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 1;
  for (int i = 4; i < argc; ++i) {
    int cap = strcmp(argv[i], "net_raw") == 0 ? CAP_NET_RAW
              : strcmp(argv[i], "net_admin") == 0 ? CAP_NET_ADMIN : -1;
    if (cap < 0 || !drop_capability(cap)) return 2;
  }
  WmObj *obj = nullptr;
  const unsigned long bw = std::strtoul(argv[3], nullptr, 10);
  if (Create_wm_obj(&obj, argv[1], argv[2], bw) != 0) return 3;
  Json::Value out(Json::objectValue);
  out["start"] = obj->start();
  out["reset"] = obj->reset_bandwidth(bw);
  out["state"] = obj->get_state()[argv[1]];
  delete obj;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  std::cout << Json::writeString(w, out) << "\n";
  return 0;
}
