// A WAN setup library that offers exactly the log stream and the operations the daemon relies on,
// and nothing more: no change events, hook stops, regional-link stops, error reasons or log lock.
// Objects check that their interface exists and hold what they are told; the link tests only say
// whether they could start. Each call that changes something is written to the journal file
// $CONTRACT_SETUP_JOURNAL, one line each, so a test sees what the daemon asked for.
#include <json/json.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <velto/paths.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#pragma GCC visibility push(default)

class WmObj {
 public:
  ~WmObj();
  int start();
  std::string get_dev();
  std::string get_slave();
  Json::Value get_state();
  int reload_nf_condition();
  int reset_bandwidth(unsigned long bandwidth);
  int setup_dbg(int level);

  struct fields;

 private:
  explicit WmObj(fields *f) : f_(f) {}
  fields *f_;  // the one member, so that the daemon's delete frees what was allocated
  friend int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway,
                           unsigned long bandwidth);
};

std::ofstream setup_logger;
std::string log_target;

void reopen_setup_logger(std::string path);
bool does_file_exist(std::string &path);
std::string check_file_size(std::string path);
std::string get_cur_time();
int get_available_wan_info(std::unordered_map<std::string, Json::Value> &out, std::string path,
                           int flags);
int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway, unsigned long bandwidth);
int Start_nexthop_udp_test();
int Start_rglink_ping_test(int port);
void Stop_nexthop_udp_test();

#pragma GCC visibility pop

namespace {

constexpr int kInvalid = -1, kNoEntry = -2, kBusy = -3, kFormat = -5;
constexpr unsigned long kMaxBandwidth = 100000000;  // kbit/s

std::mutex journal_lck;
void journal(const std::string &line) {
  const char *path = getenv("CONTRACT_SETUP_JOURNAL");
  if (path == nullptr) return;
  const std::lock_guard<std::mutex> hold(journal_lck);
  std::ofstream(path, std::ios::app) << line << "\n";
}

// The device information file as JSON; a code when it cannot be read or parsed.
int read_device_info(const std::string &path, Json::Value &root) {
  std::ifstream in(path.empty() ? VELTO_DEVICE_INFO_PATH : path);
  if (!in) return kNoEntry;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return kFormat;
  return 0;
}

std::mutex tests_lck;
bool nexthop_running = false;

}  // namespace

struct WmObj::fields {
  std::string ifname, gateway;
  unsigned long bandwidth = 0;
  int debug = 0;
  bool started = false;
};

WmObj::~WmObj() {
  journal("~WmObj(" + f_->ifname + ")");
  delete f_;
}

int WmObj::start() {
  if (f_->started) return kBusy;
  if (if_nametoindex(f_->ifname.c_str()) == 0) return kNoEntry;
  f_->started = true;
  journal("start(" + f_->ifname + ")");
  return 0;
}

std::string WmObj::get_dev() { return f_->ifname; }
std::string WmObj::get_slave() { return f_->ifname; }

Json::Value WmObj::get_state() {
  Json::Value state(Json::objectValue);
  state["gateway"] = f_->gateway;
  state["bandwidth"] = Json::UInt64(f_->bandwidth);
  state["debug"] = f_->debug;
  Json::Value all(Json::objectValue);
  all[f_->ifname] = state;
  return all;
}

int WmObj::reload_nf_condition() { return 0; }

int WmObj::reset_bandwidth(unsigned long bandwidth) {
  if (bandwidth == 0 || bandwidth > kMaxBandwidth) return kInvalid;
  f_->bandwidth = bandwidth;
  journal("reset_bandwidth(" + f_->ifname + ", " + std::to_string(bandwidth) + ")");
  return 0;
}

int WmObj::setup_dbg(int level) {
  f_->debug = level;
  return 0;
}

int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway, unsigned long bandwidth) {
  if (obj == nullptr || ifname.empty() || ifname.size() >= IF_NAMESIZE) return kInvalid;
  auto *f = new WmObj::fields;
  f->ifname = ifname;
  f->gateway = gateway;
  f->bandwidth = bandwidth;
  *obj = new WmObj(f);
  journal("Create_wm_obj(" + ifname + ", " + gateway + ", " + std::to_string(bandwidth) + ")");
  return 0;
}

// The members of "ports" whose "role" is "wan".
int get_available_wan_info(std::unordered_map<std::string, Json::Value> &out, std::string path,
                           int flags) {
  out.clear();
  if (flags != 0) return kInvalid;
  Json::Value root;
  if (const int read = read_device_info(path, root)) return read;
  const Json::Value ports = root.get("ports", Json::Value());
  if (!ports.isObject()) return kFormat;
  for (const std::string &name : ports.getMemberNames()) {
    const Json::Value &port = ports[name];
    if (port.isObject() && port.get("role", "").asString() == "wan") out[name] = port;
  }
  return 0;
}

// The next-hop test runs until it is stopped; a second start meanwhile is refused.
int Start_nexthop_udp_test() {
  const std::lock_guard<std::mutex> hold(tests_lck);
  if (nexthop_running) return kBusy;
  nexthop_running = true;
  journal("Start_nexthop_udp_test()");
  return 0;
}

void Stop_nexthop_udp_test() {
  const std::lock_guard<std::mutex> hold(tests_lck);
  nexthop_running = false;
  journal("Stop_nexthop_udp_test()");
}

// Only the regional links that the default device information names under "rglinks".
int Start_rglink_ping_test(int port) {
  Json::Value root;
  if (const int read = read_device_info("", root)) return read;
  const Json::Value links = root.get("rglinks", Json::Value());
  if (!links.isObject() || !links.isMember(std::to_string(port))) return kNoEntry;
  journal("Start_rglink_ping_test(" + std::to_string(port) + ")");
  return 0;
}

void reopen_setup_logger(std::string path) {
  if (setup_logger.is_open()) setup_logger.close();
  setup_logger.clear();
  setup_logger.open(path, std::ios::out | std::ios::app);
  log_target = path;
}

bool does_file_exist(std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string check_file_size(std::string) { return {}; }

// "YYYY-MM-DD HH:MM:SS.mmm ", local time.
std::string get_cur_time() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[40];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%03ld ", static_cast<long>(now.tv_usec / 1000));
  return text;
}
