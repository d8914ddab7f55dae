// A request body sent to one command, or to "help", through service_handler, over the bus and WAN
// setup doubles. The first byte picks the command, the rest is the body. Each run starts from the
// same pool of two interfaces; every request must end with one reply, the handle freed and, for a
// command, a JSON reply naming it with an integer "error".
#include <ctlbus_double.h>
#include <json/json.h>
#include <veltosetup_double.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "velto_wmd.h"

using namespace velto::wmd;

namespace {

const char *const kCommands[] = {
    "Add_monitor_iface", "Del_monitor_iface",     "Show_monitor_iface",
    "Reload_monitor_iface", "Reload_condition",   "Reset_iface_bandwidth",
    "Setup_debug",       "Nexthop_Ping_Test",     "Rglink_Ping_Test",
    "help",
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// Failures the double can give, so that the error paths are reached as well as the plain ones.
const char kScript[] = R"({
  "objects": {
    "wan0": {"slave": "eth0"},
    "wan1": {"reset_bandwidth": -4, "reload_nf_condition": -1},
    "bad0": {"start": -2},
    "bad1": {"create": -1},
    "thr0": {"throw": {"get_state": "state unavailable", "start": "no start"}}
  },
  "wan_info": {
    "map": {"p0": {"ifname": "wan0", "ip4_gw": "192.0.2.1", "isp_bw": 1000},
            "p1": {"ifname": "bad0", "ip4_gw": "192.0.2.2", "isp_bw": "12x"}},
    "paths": {"/missing": {"result": -2}, "/throws": {"throw": "unreadable"}}
  },
  "rglink": {"ports": {"7": -2}},
  "nexthop": {"result": [0, -3]},
  "journal": false
})";

[[noreturn]] void fail(const char *what, const std::string &detail) {
  fprintf(stderr, "service_handler: %s: %s\n", what, detail.c_str());
  abort();
}

void fill_pool() {
  std::lock_guard<std::mutex> hold(wm_lck);
  empty_pool_locked();
  for (const char *name : {"wan0", "wan1"}) {
    WmObj *obj = nullptr;
    if (Create_wm_obj(&obj, name, "192.0.2.1", 1000) != 0 || obj == nullptr) fail("pool", name);
    wm_obj_pool.push_back(obj);
  }
}

void check_reply(const char *command, const cbus_double_record &record) {
  if (!record.freed) fail("handle not freed", command);
  if (record.replies != 1) fail("replies", std::string(command) + " " + std::to_string(record.replies));
  if (strcmp(command, "help") == 0) return;
  Json::Value reply;
  Json::Reader reader;
  if (!reader.parse(record.reply, reply, false) || !reply.isObject())
    fail("reply is no JSON object", record.reply);
  const Json::Value &data = reply["data"];
  if (!data.isObject() || data["command"] != command) fail("reply names no command", record.reply);
  // Show leaves "error" out when it reports nothing.
  if (reply.isMember("error") ? !reply["error"].isInt()
                              : strcmp(command, "Show_monitor_iface") != 0)
    fail("reply has no integer error", record.reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  reopen_setup_logger("/dev/null");
  sort_cmd_table();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return -1;
  const char *command = kCommands[data[0] % kCommandCount];
  const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);

  veltosetup_double_reset();
  veltosetup_double_load(kScript);
  fill_pool();

  auto record = std::make_shared<cbus_double_record>();
  service_handler(command, cbus_double_io(body, record), -1);
  check_reply(command, *record);

  std::lock_guard<std::mutex> hold(wm_lck);
  empty_pool_locked();
  return 0;
}
