// Small helpers of the WAN setup library tests: temporary folders, files, waiting for a
// background event, loopback traffic.
#ifndef VELTOSETUP_TEST_UTIL_H
#define VELTOSETUP_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

namespace test_util {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class temp_dir {
 public:
  temp_dir() {
    char name[] = "/tmp/veltosetup_test.XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline Json::Value parse_json(const std::string &text) {
  Json::CharReaderBuilder builder;
  Json::Value v;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &v, &errors)) return Json::Value("<not JSON: " + errors + ">");
  return v;
}

// v as a client reads it: written out and parsed back, so that an unsigned 5 equals a parsed 5.
inline Json::Value reparsed(const Json::Value &v) {
  Json::StreamWriterBuilder w;
  return parse_json(Json::writeString(w, v));
}

// Polls until pred holds; false when it still does not after a generous bound. Used to wait for
// background work, never to judge how fast it was.
inline bool wait_for(const std::function<bool()> &pred, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool file_has(const std::string &path, const std::string &text) {
  return read_file(path).find(text) != std::string::npos;
}

inline int sh(const std::string &command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  bool held = wait_for(pred);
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
