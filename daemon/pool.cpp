// The pool of monitored interfaces and its reload from device information.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <velto/heap.h>

#include "errors.h"
#include "extensions.h"
#include "pool.h"
#include "pool_thread.h"
#include "wmd_log.h"

std::vector<WmObj *> wm_obj_pool;
std::mutex wm_lck;

namespace velto::wmd {

std::atomic<bool> shutting_down{false};

std::unique_lock<std::mutex> hold_pool() {
  std::unique_lock<std::mutex> hold(wm_lck);
  // Set before on_signal takes wm_lck, so whoever gets the lock after it sees the flag.
  if (shutting_down.load()) throw shutdown_begun();
  return hold;
}

namespace {

// Why a device information path is refused before it reaches the library, or null. The empty path
// selects the default file. Any other must name the file from the root: a relative one would be
// read from wherever the daemon happens to run. A control character is refused too: the library
// opens the text up to a NUL, so "/a\0b" would read /a.
const char *refused_path(const std::string &path) {
  if (path.empty()) return nullptr;
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a control character in the path";
  if (path.front() != '/') return "a relative path, not taken (a path begins with /)";
  return nullptr;
}

}  // namespace

void empty_pool_locked() {
  for (WmObj *obj : wm_obj_pool) delete obj;
  wm_obj_pool.clear();
}

int reload_monitor_iface(const std::string &path) {
  if (!does_file_exist(log_target)) reopen_setup_logger(log_target);
  log_debug("Enter velto_wmd::47::reload_monitor_iface");

  int result = 0;
  int failures = 0;
  std::unordered_map<std::string, Json::Value> wan_info;
  if (const char *refusal = refused_path(path)) {
    log_error("Reading device information failed: ", from_peer(path), ": ", refusal);
    result = WMD_ERR_UNSPEC;
  } else if (get_available_wan_info(wan_info, path, 0) != 0) {
    const auto reason = extensions().wan_info_error;
    const std::string why = reason != nullptr ? reason() : std::string();
    if (!why.empty()) log_error("Reading device information failed: ", from_peer(why));
    result = WMD_ERR_UNSPEC;
  } else {
    const std::unique_lock<std::mutex> hold = hold_pool();
    empty_pool_locked();
    const condition_walk walk;  // every start() below on one reading of the conditions
    for (const auto &port : wan_info) {
      // A member the conversions reject raises and ends the reload here; the hold is released.
      const std::string ifname = port.second.get("ifname", "").asString();
      const std::string gateway = port.second.get("ip4_gw", "").asString();
      const uint64_t bandwidth = port.second.get("isp_bw", 0).asUInt64();

      WmObj *created = nullptr;
      if (Create_wm_obj(&created, ifname, gateway, bandwidth) != 0 || created == nullptr) continue;
      std::unique_ptr<WmObj> obj(created);
      if (obj->start() != 0) {
        ++failures;
        continue;  // not pooled, so destroyed here
      }
      wm_obj_pool.push_back(obj.get());
      obj.release();
    }
  }
  if (failures > 0) result = WMD_ERR_UNSPEC;

  log_debug("Exit velto_wmd::77::reload_monitor_iface: ", result);
  return result;
}

namespace {

// One turn of the reload: the request that opened it runs it, the others that joined it wait for
// its outcome.
struct reload_turn {
  std::string path;
  bool done = false;
  int result = 0;
  // What the reload raised. Each sharer raises an exception of its own with that text: one
  // exception object rethrown in many threads at once would be read and freed by them together.
  bool failed = false, shutdown = false;
  std::string what;
  std::exception_ptr other;  // neither a standard exception nor the shutdown
};

// Turns in order: the front one runs, the others wait. Held only to queue, to hand over and to
// wait, never while a reload runs, and never together with wm_lck.
std::mutex turns_lck;
std::condition_variable turns_cv;
std::deque<std::shared_ptr<reload_turn>> turns;

// Runs the reload of a turn; what it raises is kept for everyone who shares the turn.
void run_turn(reload_turn &turn) {
  try {
    // A turn that comes up after the shutdown began reads nothing.
    if (shutting_down.load()) throw shutdown_begun();
    on_pool_thread([&] { turn.result = reload_monitor_iface(turn.path); });
  } catch (const shutdown_begun &) {
    turn.failed = turn.shutdown = true;
  } catch (const std::exception &e) {
    turn.failed = true;
    turn.what = e.what();
  } catch (...) {
    turn.other = std::current_exception();
  }
  // The parsed file was freed: its pages go back now rather than whenever the heap next shrinks.
  velto::heap_trim();
}

}  // namespace

int reload_in_turn(const std::string &path) {
  std::unique_lock<std::mutex> hold(turns_lck);
  std::shared_ptr<reload_turn> turn;
  // Only a turn that has not begun can be shared: one that runs may have read the file already.
  if (turns.size() > 1 && turns.back()->path == path) {
    turn = turns.back();
  } else {
    turn = std::make_shared<reload_turn>();
    turn->path = path;
    turns.push_back(turn);
    turns_cv.wait(hold, [&] { return turns.front() == turn; });
    hold.unlock();
    run_turn(*turn);
    hold.lock();
    turn->done = true;
    turns.pop_front();
    turns_cv.notify_all();
  }
  turns_cv.wait(hold, [&] { return turn->done; });
  if (turn->shutdown) throw shutdown_begun();
  if (turn->failed) throw std::runtime_error(turn->what);
  if (turn->other) std::rethrow_exception(turn->other);
  return turn->result;
}

}  // namespace velto::wmd
