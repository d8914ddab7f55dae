// veltosetup: the appliance's WAN setup library. Monitored WAN interface objects, the device
// information reader, the WAN link tests and the log stream of the WAN monitor daemon.
// docs/veltosetup.md describes the behaviour, docs/device-info.md the device information file.
#ifndef VELTOSETUP_H
#define VELTOSETUP_H

#include <json/json.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <unordered_map>

// Everything declared here is the library's interface; the rest of the library stays hidden.
#pragma GCC visibility push(default)

// Result codes of every int-returning operation: 0 for success, else one of these.
enum veltosetup_code {
  VS_OK = 0,
  VS_EINVAL = -1,   // an argument is malformed or out of range
  VS_ENOENT = -2,   // no such interface, port, regional link or file
  VS_EBUSY = -3,    // already started, or the test already runs
  VS_EIO = -4,      // a file exists but cannot be read
  VS_EFORMAT = -5,  // the device information is not JSON or not of the documented shape
  VS_ENOGW = -6,    // no IPv4 default gateway
  VS_ESYS = -7,     // a socket or thread could not be made
  VS_ESHAPE = -8,   // the kernel refused the egress shaping of the interface
};

// One monitored WAN interface. Made by Create_wm_obj on the heap; its owner ends it with delete.
// None of the operations takes a lock of the caller's; they may be called with any lock held.
class WmObj {
 public:
  ~WmObj();
  WmObj(const WmObj &) = delete;
  WmObj &operator=(const WmObj &) = delete;

  // VS_ENOENT when no interface of that name exists, VS_EBUSY when already started; else 0: the
  // gateway is probed and the interface sampled from then on, and the bandwidth shapes its egress.
  int start();
  std::string get_dev();
  // The interface's lower device (first by name when there are several), else its own name.
  std::string get_slave();
  // {NAME: {...}}; the members are listed in docs/veltosetup.md.
  Json::Value get_state();
  // Re-reads this interface's conditions ("nf_condition", "gateway_probe") from the default
  // device information file; 0 only when they were read and are now in force.
  int reload_nf_condition();
  // kbit/s; VS_EINVAL for 0 or a rate beyond shaping. On a started object the egress shaping
  // follows: VS_ENOENT when the interface is gone, VS_ESHAPE when the kernel refused it.
  int reset_bandwidth(unsigned long bandwidth);
  // 0 off; 1 and more log every sample. Always 0.
  int setup_dbg(int level);

  struct Impl;

 private:
  explicit WmObj(Impl *impl);
  Impl *impl_;
  friend int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway,
                           unsigned long bandwidth);
};

// Optional: a pass over many objects' conditions, on the calling thread. Between begin and end,
// the first start() or reload_nf_condition() reads and parses the default device information and
// every later one takes its port's conditions from that reading; a change of the file made
// meanwhile is seen in the next walk. Outside a walk each call reads the file anew. Walks nest,
// counted per thread, and other threads' calls are not affected; every begin needs its end.
extern "C" void wm_condition_walk_begin(void);
extern "C" void wm_condition_walk_end(void);

// VS_EINVAL and no object when obj is null, ifname is no valid interface name or gateway neither a
// dotted IPv4 nor an IPv6 address; else 0 and *obj is a new, not yet started object. bandwidth is
// in kbit/s.
int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway, unsigned long bandwidth);

// Fills out with the WAN ports of the device information file (empty path: the default file):
// key = port name, value = the port's JSON object as it stands in the file. flags must be 0.
// On failure out is left empty and the code says why (VS_ENOENT, VS_EIO, VS_EFORMAT, VS_EINVAL).
int get_available_wan_info(std::unordered_map<std::string, Json::Value> &out, std::string path,
                           int flags);
// Why the calling thread's last get_available_wan_info failed, as "FILE: REASON"; empty after a
// success.
std::string get_wan_info_error();

// Background link tests; each start returns 0 when the test was started, with its outcome logged.
int Start_nexthop_udp_test();
int Start_rglink_ping_test(int port);
// Stops a running next-hop test and waits for it; does nothing when none runs.
void Stop_nexthop_udp_test();
// Stops every running regional-link test and waits for them; their last lines are logged before
// it returns. Does nothing when none runs.
void Stop_rglink_ping_tests();
// Stops the hook scripts: running ones are ended after a short grace, waiting events dropped. It
// returns once the runner has ended; a later state change starts it again.
void Stop_wan_hooks();

// A change of a monitored interface's gateway state ("unknown", "online", "degraded", "offline"), or of its
// link ("down", "up"; reason "carrier", "no carrier" or "interface absent"). A link going down
// comes first, then the gateway's change to "offline" that it makes.
struct wm_state_change {
  std::string ifname;
  std::string gateway;
  std::string from, to;
  std::string reason;
  std::int64_t time_ms;  // when, in ms since the epoch (real-time clock)
  bool link = false;     // a change of the link, not of the gateway's state
};
// Called for every change of every object, in the order of the changes of each interface, on the
// thread that made the change (the monitor's, or one reloading conditions) with the library's
// locks held: it must only hand the change on (queue it) and return, and never call the library.
using wm_change_receiver = void (*)(const wm_state_change &change, void *arg);
// Sets the one receiver of changes (null: none). Once it returns, the previous receiver is not
// being called and will not be again.
void set_wm_change_receiver(wm_change_receiver fn, void *arg);

// Log stream. log_target names the file that setup_logger writes to; read it, never assign it.
// Write through setup_log_write only: check_file_size may reopen setup_logger when it rotates.
extern std::ofstream setup_logger;
extern std::string log_target;

// Makes path's folder when missing and opens path for appending; log_target changes only when
// path differs from it.
void reopen_setup_logger(std::string path);
bool does_file_exist(std::string &path);
// Rotates path once it has reached the size limit (path.1 to path.3 keep the older lines).
// Returns the text that goes first on a log line: always empty.
std::string check_file_size(std::string path);
// Local time as "YYYY-MM-DD HH:MM:SS.mmm " (with the trailing blank).
std::string get_cur_time();
// Sets the rotation limit in bytes (0 restores the default of 1 MiB).
void setup_log_limit(std::uint64_t max_bytes);

// Writes one whole, already composed line (its line end included) to setup_logger and flushes it,
// under the lock that the library's own logging takes too. Callers compose the complete line first,
// so that lines written by concurrent threads never interleave.
void setup_log_write(const std::string &line);

#pragma GCC visibility pop

#endif
