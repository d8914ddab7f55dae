// veltosetup: the appliance's WAN setup library. Monitored WAN interface objects, the device
// information reader, the WAN link tests and the log stream of the WAN monitor daemon.
#ifndef VELTOSETUP_H
#define VELTOSETUP_H

#include <json/json.h>

#include <fstream>
#include <string>
#include <unordered_map>

// One monitored WAN interface. Made by Create_wm_obj on the heap; its owner ends it with delete.
class WmObj {
 public:
  ~WmObj();
  WmObj(const WmObj &) = delete;
  WmObj &operator=(const WmObj &) = delete;

  int start();
  std::string get_dev();
  std::string get_slave();
  Json::Value get_state();
  int reload_nf_condition();
  int reset_bandwidth(unsigned long bandwidth);
  int setup_dbg(int level);

  struct Impl;

 private:
  explicit WmObj(Impl *impl);
  Impl *impl_;
  friend int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway,
                           unsigned long bandwidth);
};

int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway, unsigned long bandwidth);

// Fills out with the WAN ports of the device information file (empty path: the default file).
int get_available_wan_info(std::unordered_map<std::string, Json::Value> &out, std::string path,
                           int flags);

int Start_nexthop_udp_test();
int Start_rglink_ping_test(int port);
void Stop_nexthop_udp_test();

// Log stream. log_target names the file that setup_logger writes to; read it, never assign it.
extern std::ofstream setup_logger;
extern std::string log_target;

void reopen_setup_logger(std::string path);
bool does_file_exist(std::string &path);
std::string check_file_size(std::string path);
std::string get_cur_time();

// Writes one whole, already composed line (its line end included) to setup_logger and flushes it,
// under the lock that the library's own logging takes too. Callers compose the complete line first,
// so that lines written by concurrent threads never interleave.
void setup_log_write(const std::string &line);

#endif
