// The hook runner: one thread that takes the queued events, runs each event's hooks one after the
// other (hooks of different interfaces side by side), watches their time limits and copies their
// output to the log.
#include "hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <veltosetup.h>

#include "hook_runner.h"
#include <velto/quiet_thread.h>

namespace velto::setup {

namespace {

runner &the_runner() {
  static runner *r = new runner;  // never destroyed, like the monitor
  return *r;
}

// Ends the thread before static destruction reaches what it uses. Made at the first start, after
// the log stream, so it is destroyed before it.
struct exit_guard {
  ~exit_guard() { stop_hooks(); }
};

// Starts the thread; call with life held, not lock. False when it cannot be had.
bool start_locked(runner &r) {
  (void)stream();
  static exit_guard guard;
  if (r.wake_rd < 0) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r.wake_rd = p[0];
    r.wake_wr = p[1];
  }
  if (r.thread.joinable()) r.thread.join();  // one that ended when it was idle: already gone
  hook_settings s;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    s = r.next_settings;
    r.running = true;  // before the thread can find itself idle
  }
  try {
    r.thread = velto::quiet_thread([&r, s]() mutable {
      worker w(std::move(s));
      w.run(r);
    });
  } catch (const std::system_error &) {
    std::lock_guard<std::mutex> hold(r.lock);
    r.running = false;
    return false;
  }
  return true;
}

}  // namespace

void post_hook_event(hook_event ev) {
  runner &r = the_runner();
  if (ev.time == 0) ev.time = std::time(nullptr);
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.stopping) return;
    ev.seq = ++r.seqs[ev.ifname];
    std::string &last = r.states[ev.ifname];
    if (ev.previous.empty()) ev.previous = last.empty() ? "unknown" : last;
    last = ev.action;
    iface_queue &q = r.queues[ev.ifname];
    if (q.waiting.size() >= std::max<std::size_t>(1, r.next_settings.queue_limit)) {
      q.waiting.pop_front();
      ++q.dropped;
    }
    q.waiting.push_back(std::move(ev));
    start = !r.running;
  }
  if (start) {
    // The first event after the thread ended (idle or stopped): starting waits for no hook, at
    // most for the join of a thread that has already returned.
    std::lock_guard<std::mutex> life(r.life);
    bool failed = false;
    {
      std::lock_guard<std::mutex> hold(r.lock);
      start = !r.running && !r.stopping;
    }
    if (start) failed = !start_locked(r);
    if (failed) log_line(log_level::error, "hooks: runner not started, events not run");
  }
  r.kick();
}

void post_gateway_change(const std::string &ifname, const std::string &gateway, const char *state,
                         bool first, const std::string &reason) {
  hook_event ev;
  ev.action = state;
  // Else the state of the interface's change before, which the queue knows.
  if (first) ev.previous = "unknown";
  ev.ifname = ifname;
  ev.gateway = gateway;
  ev.reason = reason;
  post_hook_event(std::move(ev));
}

void stop_hooks() {
  runner &r = the_runner();
  std::lock_guard<std::mutex> life(r.life);
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.stopping = r.running;
  }
  r.kick();
  if (r.thread.joinable()) r.thread.join();
  std::lock_guard<std::mutex> hold(r.lock);
  r.queues.clear();
  r.running = false;
  r.stopping = false;
}

void set_hook_settings(hook_settings s) {
  runner &r = the_runner();
  std::lock_guard<std::mutex> life(r.life);
  std::lock_guard<std::mutex> hold(r.lock);
  r.next_settings = std::move(s);
}

}  // namespace velto::setup

void Stop_wan_hooks() { velto::setup::stop_hooks(); }
