// What the daemon takes from the bus and WAN setup libraries beyond the calls it relies on: each is
// looked up once, by name, the first time it is asked for (at start-up), and a feature whose
// functions a library lacks is off. So the daemon loads and serves on libraries that offer only
// what it relies on them for; nothing here may ever be called without checking it first.
#ifndef WMD_EXTENSIONS_H
#define WMD_EXTENSIONS_H

#include <ctlbus.h>
#include <veltosetup.h>

namespace velto::wmd {

// The types come from the libraries' headers; decltype names no symbol, so none is imported.
struct wmd_extensions {
  decltype(&cbus_publish) publish = nullptr;                        // bus events
  decltype(&set_wm_change_receiver) set_change_receiver = nullptr;  // gateway and link changes
  decltype(&Stop_rglink_ping_tests) stop_rglink_tests = nullptr;    // at shutdown
  decltype(&Stop_wan_hooks) stop_hooks = nullptr;                   // at shutdown
  decltype(&get_wan_info_error) wan_info_error = nullptr;           // why a reload failed
  decltype(&setup_log_write) log_write = nullptr;                   // the library's log lock
  decltype(&cbus_set_serving_cb) set_serving = nullptr;             // READY=1 once serving
  decltype(&wm_condition_walk_begin) walk_begin = nullptr;          // one read per pass
  decltype(&wm_condition_walk_end) walk_end = nullptr;

  // Bus events need both libraries' halves.
  bool events() const { return publish != nullptr && set_change_receiver != nullptr; }
  bool walks() const { return walk_begin != nullptr && walk_end != nullptr; }
};

// Looked up on the first call; the same table for the life of the process.
const wmd_extensions &extensions();

// One DEBUG line for each feature that is off, naming what its library lacks.
void report_extensions();

// Bus events of WAN changes on svc while events are on; stop_wan_events before svc is freed.
void start_wan_events(cbus_service *svc);
void stop_wan_events();

// A pass over the pool's objects, held while it lasts: where the WAN setup library offers condition
// walks, their start() and reload_nf_condition() read the device information once between them.
class condition_walk {
 public:
  condition_walk();
  ~condition_walk();
  condition_walk(const condition_walk &) = delete;
  condition_walk &operator=(const condition_walk &) = delete;

 private:
  bool on_;
};

// The extension stops of a shutdown, each where its library has it.
void stop_extension_tests();
void stop_extension_hooks();

}  // namespace velto::wmd

#endif
