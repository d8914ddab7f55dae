// The thread on which the reloads requested on the bus run.
#include "pool_thread.h"

#include <velto/quiet_thread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace velto::wmd {

namespace {

struct pool_job {
  const std::function<void()> *job;
  bool done = false;
  std::exception_ptr raised;
};

class pool_thread {
 public:
  void run(const std::function<void()> &job) {
    std::unique_lock<std::mutex> hold(lck_);
    if (!start_locked()) {
      hold.unlock();
      job();
      return;
    }
    pool_job j{&job, false, nullptr};
    queue_.push_back(&j);
    cv_.notify_all();
    cv_.wait(hold, [&] { return j.done; });
    if (j.raised) std::rethrow_exception(j.raised);
  }

 private:
  // False when the thread is not running and cannot be started.
  bool start_locked() {
    if (started_) return true;
    try {
      velto::quiet_thread(&pool_thread::loop, this).detach();
      started_ = true;
    } catch (const std::system_error &) {
      // No thread now; the next job tries again.
    }
    return started_;
  }

  void loop() {
    std::unique_lock<std::mutex> hold(lck_);
    for (;;) {
      cv_.wait(hold, [&] { return !queue_.empty(); });
      pool_job *j = queue_.front();
      queue_.pop_front();
      hold.unlock();
      try {
        (*j->job)();
      } catch (...) {
        j->raised = std::current_exception();
      }
      hold.lock();
      j->done = true;
      cv_.notify_all();
    }
  }

  std::mutex lck_;
  std::condition_variable cv_;
  std::deque<pool_job *> queue_;
  bool started_ = false;
};

}  // namespace

void on_pool_thread(const std::function<void()> &job) {
  // Never destroyed: its thread waits on it until the process ends.
  static pool_thread *const t = new pool_thread;
  t->run(job);
}

}  // namespace velto::wmd
