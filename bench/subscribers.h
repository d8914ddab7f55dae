// Subscribers of one bus event that read whatever comes on a thread of their own, as listeners do.
#ifndef BENCH_SUBSCRIBERS_H
#define BENCH_SUBSCRIBERS_H

#include <ctlbus.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class reading_subscribers {
 public:
  // ok() tells whether all n subscribed; the reading starts at once.
  reading_subscribers(const std::string &service, const char *event, int n) {
    for (int i = 0; i < n; ++i) {
      cbus_sub *s = nullptr;
      if (cbus_subscribe(service.c_str(), event, 5000, &s) != CBUS_OK) return;
      subs_.push_back(s);
    }
    ok_ = true;
    reader_ = std::thread([this] { read(); });
  }
  ~reading_subscribers() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    for (cbus_sub *s : subs_) cbus_sub_close(s);
  }
  reading_subscribers(const reading_subscribers &) = delete;
  reading_subscribers &operator=(const reading_subscribers &) = delete;

  bool ok() const { return ok_; }
  long received() const { return received_.load(); }

 private:
  void read() {
    std::vector<pollfd> p(subs_.size());
    while (!stop_.load()) {
      for (size_t i = 0; i < subs_.size(); ++i) p[i] = {cbus_sub_fd(subs_[i]), POLLIN, 0};
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      cbus_event ev;
      for (size_t i = 0; i < subs_.size(); ++i)
        if (p[i].revents)
          while (cbus_sub_next(subs_[i], 0, &ev) == CBUS_OK) received_.fetch_add(1);
    }
  }

  std::vector<cbus_sub *> subs_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0};
  std::thread reader_;
};

}  // namespace bench

#endif
