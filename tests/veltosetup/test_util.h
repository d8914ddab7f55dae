// Small helpers of the WAN setup library tests: loopback traffic, the library's log lines, JSON
// as a client reads it, threads and interface counters.
#ifndef VELTOSETUP_TEST_UTIL_H
#define VELTOSETUP_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "test_files.h"
#include "test_json.h"
#include "test_process.h"

namespace test_util {

// v as a client reads it: written out and parsed back, so that an unsigned 5 equals a parsed 5.
inline Json::Value reparsed(const Json::Value &v) {
  Json::StreamWriterBuilder w;
  return ::parse_json(Json::writeString(w, v));
}

// Sends count datagrams of size bytes through loopback to a socket of its own and reads them back.
// Returns the payload bytes that made the round trip.
inline std::size_t loopback_traffic(int count, std::size_t size) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int big = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &len);
  std::vector<char> buf(size, 'x');
  std::size_t got = 0;
  for (int i = 0; i < count; ++i) {
    if (sendto(tx, buf.data(), size, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
      continue;
    ssize_t n = recv(rx, buf.data(), size, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  close(rx);
  close(tx);
  return got;
}

// wait_for, with loopback traffic flowing all the while.
inline bool wait_with_traffic(const std::function<bool()> &pred) {
  std::atomic<bool> done{false};
  std::thread traffic([&] {
    while (!done) loopback_traffic(20, 1000);
  });
  bool held = ::wait_for(pred);
  done = true;
  traffic.join();
  return held;
}

// A whole log line of the library: the level tag, a time stamp, then message (a pattern).
inline bool is_log_line(const std::string &line, const std::string &level, const std::string &message) {
  static const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ";
  return std::regex_match(line, std::regex("\\[" + level + "\\] " + stamp + message));
}

inline std::uint64_t sysfs_number(const std::string &ifname, const std::string &attr) {
  return std::strtoull(read_file("/sys/class/net/" + ifname + "/" + attr).c_str(), nullptr, 10);
}

inline int thread_count() {
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace test_util

#endif
