// The runner thread: it takes the interfaces' waiting events into jobs by turns, runs each job's
// hooks one after the other, and ends when nothing is left to run.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "device_reading.h"
#include "hook_runner.h"

namespace velto::setup {

worker::worker(hook_settings s) : s_(std::move(s)) {
  if (!s_.port_of) s_.port_of = wan_port_ref_of;
  if (!s_.log) s_.log = log_line;
  if (s_.max_running == 0) s_.max_running = 1;
  devnull_ = above_stdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct rlimit rl;
  max_fd_ =
      getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1048576
          ? static_cast<int>(rl.rlim_cur)
          : 1048576;
}

worker::~worker() {
  if (devnull_ >= 0) close(devnull_);
}

void worker::run(runner &r) {
  for (;;) {
    if (take(r)) break;
    if (jobs_.empty() && idle_out(r)) return;
    for (auto &j : jobs_)
      if (!j->running) advance(*j);
    // A finished job may leave its interface's next event waiting: take it before sleeping.
    if (!finish_done(r)) wait_once(r.wake_rd);
  }
  shut_down();
}

bool worker::idle_out(runner &r) {
  std::lock_guard<std::mutex> hold(r.lock);
  for (const auto &q : r.queues)
    if (!q.second.waiting.empty() || q.second.dropped) return false;
  r.running = false;
  return true;
}

bool worker::take(runner &r) {
  std::vector<std::pair<std::string, std::uint64_t>> drops;
  bool stop;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    stop = r.stopping;
    for (auto &q : r.queues) {
      if (q.second.dropped) drops.emplace_back(q.first, q.second.dropped);
      q.second.dropped = 0;
    }
    if (stop) {
      std::uint64_t left = 0;
      for (auto &q : r.queues) left += q.second.waiting.size();
      r.queues.clear();
      if (left) drops.emplace_back("", left);
    } else {
      // Interfaces take turns by name, from after the last one served.
      for (std::size_t round = 0; round < r.queues.size() && jobs_.size() < s_.max_running;
           ++round) {
        auto it = r.queues.upper_bound(last_);
        if (it == r.queues.end()) it = r.queues.begin();
        last_ = it->first;
        iface_queue &q = it->second;
        if (q.busy || q.waiting.empty()) continue;
        q.busy = true;
        auto j = std::make_unique<job>();
        j->ev = std::move(q.waiting.front());
        q.waiting.pop_front();
        jobs_.push_back(std::move(j));
        fresh_.push_back(jobs_.back().get());
      }
    }
  }
  for (const auto &d : drops) {
    if (d.first.empty())
      s_.log(log_level::warning,
             "hooks: " + std::to_string(d.second) + " events not run, the hooks are stopping");
    else
      s_.log(log_level::warning, "hooks " + d.first + ": " + std::to_string(d.second) +
                                     " events dropped, the queue was full");
  }
  // Outside the lock: reading the folder and the device information takes a while. Without
  // hooks to run, the port is not needed.
  for (job *j : fresh_) {
    j->hooks = list_hooks(j->dir);
    if (!j->hooks.empty()) j->port = s_.port_of(j->ev.ifname);
  }
  fresh_.clear();
  return stop;
}

void worker::advance(job &j) {
  while (!j.running && j.next < j.hooks.size()) {
    const std::string name = j.hooks[j.next++];
    const int fd = open_hook(j, name);
    if (fd < 0) continue;
    std::string why;
    j.running = spawn(j, name, fd, why);
    close(fd);
    if (!j.running) s_.log(log_level::warning, "hook " + name + j.tag() + ": not run: " + why);
  }
}

bool worker::finish_done(runner &r) {
  bool any = false;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    job &j = **it;
    if (j.running || j.next < j.hooks.size()) {
      ++it;
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(r.lock);
      auto q = r.queues.find(j.ev.ifname);
      if (q != r.queues.end()) {
        q->second.busy = false;
        if (q->second.waiting.empty() && !q->second.dropped) r.queues.erase(q);
      }
    }
    it = jobs_.erase(it);
    any = true;
  }
  return any;
}

}  // namespace velto::setup
