// The monitor: one thread that samples every started interface once a second.
#ifndef VELTOSETUP_MONITOR_H
#define VELTOSETUP_MONITOR_H

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "netdev.h"

namespace veltosetup_detail {

// What the monitor keeps about one interface. Shared between the object and the monitor, so that
// a sample round still running when the object goes touches live memory only.
struct iface_entry {
  iface_entry(std::string n, std::string gw, unsigned long bw)
      : name(std::move(n)), gateway(std::move(gw)), bandwidth(bw) {}

  const std::string name;
  const std::string gateway;
  std::atomic<unsigned long> bandwidth;  // kbit/s
  std::atomic<int> debug{0};

  std::mutex lock;  // guards everything below
  iface_sample last;
  std::chrono::steady_clock::time_point last_time;
  std::chrono::steady_clock::time_point started_at;
  std::uint64_t samples = 0;
  std::uint64_t rx_bps = 0;  // bit/s between the last two samples
  std::uint64_t tx_bps = 0;
  unsigned max_load = 0;     // percent of the bandwidth, 0: no condition
  Json::Value condition{Json::objectValue};
  bool overload = false;
  std::size_t slot = 0;      // index in the monitor's list, guarded by the monitor's lock
};

// Takes one sample of the entry now and logs it at debug level 1 and more.
void sample_entry(iface_entry &entry);

void monitor_add(const std::shared_ptr<iface_entry> &entry);
// No new round picks the entry after this; one under way may still sample it, which is why
// entries are shared. The last removal ends the thread and waits for it.
void monitor_remove(const std::shared_ptr<iface_entry> &entry);

}  // namespace veltosetup_detail

#endif
