// The pool of monitored interfaces: its lock rules, its reload from device information, and the
// shutdown's claim on it.
#ifndef VELTO_WMD_POOL_H
#define VELTO_WMD_POOL_H

#include <veltosetup.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Exported under these names (velto_wmd.map), so outside the daemon's namespace.
// Pool of monitored interfaces, in pool order; every pointer owns its object. Guarded by wm_lck.
extern std::vector<WmObj *> wm_obj_pool;
extern std::mutex wm_lck;
// Only ever try-locked, by on_signal: one shutdown at a time. Taken before wm_lck, never after it.
extern std::mutex sig_lck;

namespace velto::wmd {

int reload_monitor_iface(const std::string &path);
// reload_monitor_iface for a request. Reloads take turns; one that comes while another of the same
// path waits for its turn joins that one and shares its outcome (its result, or the error it
// raised), so that only one parsed copy of the file is held at a time however many peers ask.
int reload_in_turn(const std::string &path);
// Destroys every pooled object and empties the pool; the caller holds wm_lck.
void empty_pool_locked();

// Set when on_signal begins and never cleared: from then on only on_signal changes the pool.
extern std::atomic<bool> shutting_down;
// What a pool holder raises once the shutdown has begun, so that its request is answered on the
// error path and the pool is left to on_signal.
struct shutdown_begun : std::runtime_error {
  shutdown_begun() : std::runtime_error("the daemon is shutting down") {}
};
// wm_lck held for a look through or a change of the pool by a request; raises shutdown_begun
// (with wm_lck released) once the shutdown has begun.
std::unique_lock<std::mutex> hold_pool();

}  // namespace velto::wmd

#endif
