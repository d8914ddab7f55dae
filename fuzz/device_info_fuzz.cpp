// The WAN setup library's device information reader on a file holding the input. Whatever the
// file holds, the call returns one of its documented codes, leaves the map empty on failure and
// gives only WAN ports on success.
#include <unistd.h>
#include <veltosetup.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>

namespace {

std::string path;

[[noreturn]] void fail(const std::string &what) {
  fprintf(stderr, "device info: %s\n", what.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  path = std::string(dir) + "/velto_fuzz_device_info." + std::to_string(getpid()) + ".json";
  atexit([] { unlink(path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) fail("cannot write " + path);
  if (size && fwrite(data, 1, size, f) != size) fail("short write");
  fclose(f);

  std::unordered_map<std::string, Json::Value> ports;
  ports["left over"] = Json::Value(1);  // the reader clears what the map held
  int rc = VS_OK;
  try {
    rc = get_available_wan_info(ports, path, 0);
  } catch (const std::exception &e) {
    fail(std::string("exception: ") + e.what());
  }
  if (rc != VS_OK) {
    if (rc != VS_EFORMAT) fail("code " + std::to_string(rc) + " for a readable file");
    if (!ports.empty()) fail("map not empty after a failure");
    return 0;
  }
  for (const auto &port : ports) {
    if (!port.second.isObject()) fail("port " + port.first + " is no object");
    const Json::Value &role = port.second["role"];
    if (!role.isString() || role.asString() != "wan") fail("port " + port.first + " is no WAN port");
  }
  return 0;
}
