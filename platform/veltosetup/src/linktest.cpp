// The two background link tests: the next-hop scan towards the default gateway (or a target of the
// device information) and the ping of a regional link. Each runs on a thread of its own that the
// library joins, and leaves its result in a JSON file under the run folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <velto/paths.h>
#include <veltosetup.h>

#include "device_info.h"
#include "icmp.h"
#include "logstream.h"
#include "netdev.h"
#include "quiet_thread.h"

using namespace veltosetup_detail;

namespace {

using clock = std::chrono::steady_clock;

constexpr int default_max_hops = 8;
constexpr unsigned max_max_hops = 30;
constexpr int first_port = 33434;
constexpr auto answer_wait = std::chrono::seconds(1);
constexpr unsigned default_probes = 3;
constexpr unsigned max_probes = 10;

const std::string nexthop_result_path = VELTO_RUN_DIR "/nexthop_test.json";

std::string rglink_result_path(int port) {
  return VELTO_RUN_DIR "/rglink_test_" + std::to_string(port) + ".json";
}

// Replaces path's content as a whole, so that a reader never sees half a document.
void write_result(const std::string &path, const Json::Value &doc) {
  if (!make_parent_dirs(path)) return;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["precision"] = 3;  // milliseconds to the microsecond
  w["precisionType"] = "decimal";
  const std::string tmp = path + ".tmp";
  const std::string text = Json::writeString(w, doc) + "\n";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, result_file_mode);
  if (fd < 0) return;
  // A file left from before keeps its mode through O_CREAT; the result gets the mode it should.
  bool written = fchmod(fd, result_file_mode) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) written = false;
  if (written)
    std::rename(tmp.c_str(), path.c_str());
  else
    std::remove(tmp.c_str());
}

Json::Int64 unix_now() { return static_cast<Json::Int64>(time(nullptr)); }

// A run's result document: "state" "running" until the end, then "done" or "stopped", with the
// line that was logged.
void finish_result(const std::string &path, Json::Value &doc, const char *state,
                   const std::string &result) {
  doc["state"] = state;
  doc["result"] = result;
  doc["finished"] = unix_now();
  write_result(path, doc);
}

// One test run: its thread, its socket and the pipe that wakes it to stop.
struct run {
  int sock = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> finished{false};
  std::thread thread;

  ~run() {
    if (thread.joinable()) thread.join();
    for (int fd : {sock, wake[0], wake[1]})
      if (fd >= 0) close(fd);
  }

  void stop() {
    char c = 1;
    ssize_t n = write(wake[1], &c, 1);
    (void)n;
  }

  // 1 when sock has something (data or a queued error), 0 at the deadline, -1 when stopped.
  int wait(clock::time_point deadline) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {sock, POLLIN, 0}};
      int n = poll(fds, 2, left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents) return -1;
      if (fds[1].revents) return 1;
      if (clock::now() >= deadline) return 0;
    }
  }

  // Waits until the deadline, dropping whatever arrives meanwhile; -1 when stopped.
  int pause(clock::time_point deadline) {
    char drop[256];
    int w;
    while ((w = wait(deadline)) == 1) recv(sock, drop, sizeof drop, MSG_DONTWAIT);
    return w;
  }
};

// The end of a run. It is marked finished before its result shows in the file or the log, so that
// whoever reads either may start the next run at once and not find this one busy. A start that
// replaces a finished run joins its thread first, so these last writes come before the new run's.
void end_run(run &r, const std::string &path, Json::Value &doc, const char *state, log_level level,
             const std::string &result) {
  r.finished = true;
  finish_result(path, doc, state, result);
  log_line(level, result);
}

struct tests {
  std::mutex lock;
  std::unique_ptr<run> nexthop;
  std::map<int, std::unique_ptr<run>> rglinks;
  bool closed = false;
};

tests &the_tests() {
  static tests *t = new tests;  // never destroyed, like the monitor
  return *t;
}

// Stops and joins every run before static destruction reaches what the runs use.
struct exit_guard {
  ~exit_guard() {
    tests &t = the_tests();
    std::unique_ptr<run> nexthop;
    std::map<int, std::unique_ptr<run>> rglinks;
    {
      std::lock_guard<std::mutex> hold(t.lock);
      t.closed = true;
      nexthop = std::move(t.nexthop);
      rglinks.swap(t.rglinks);
    }
    if (nexthop) nexthop->stop();
    for (auto &r : rglinks) r.second->stop();
  }
};

void touch_guard() { static exit_guard guard; }

// The lowest-metric IPv4 default route with a gateway, from /proc/net/route.
bool default_gateway(in_addr &gw) {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  bool found = false;
  unsigned long best = 0;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string ifname;
    unsigned long dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> ifname >> std::hex >> dest >> gateway >> flags >> std::dec >> refcnt >> use >>
          metric >> std::hex >> mask))
      continue;
    const unsigned long up_gateway = 0x1 | 0x2;  // RTF_UP | RTF_GATEWAY
    if (dest != 0 || mask != 0 || (flags & up_gateway) != up_gateway) continue;
    if (!found || metric < best) {
      gw.s_addr = static_cast<in_addr_t>(gateway);  // the file holds it in network order
      best = metric;
      found = true;
    }
  }
  return found;
}

// Reads one queued ICMP answer to a probe: the probe's hop, the ICMP type and code, the sender.
bool read_answer(int sock, int &hop, int &type, int &code, in_addr &from) {
  char data[64], control[512];
  sockaddr_in target{};
  iovec io{data, sizeof data};
  msghdr msg{};
  msg.msg_name = &target;
  msg.msg_namelen = sizeof target;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
    recv(sock, data, sizeof data, MSG_DONTWAIT);  // a datagram, not an answer: drop it
    return false;
  }
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err err;
    memcpy(&err, CMSG_DATA(c), sizeof err);
    sockaddr_in offender;
    memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err *>(CMSG_DATA(c))),
           sizeof offender);
    hop = ntohs(target.sin_port) - first_port + 1;
    if (err.ee_origin == SO_EE_ORIGIN_ICMP) {
      type = err.ee_type;
      code = err.ee_code;
    } else {
      type = ICMP_DEST_UNREACH;  // a local error, e.g. the neighbour did not resolve
      code = ICMP_HOST_UNREACH;
    }
    from = offender.sin_addr;
    return true;
  }
  return false;
}

std::string icmp_name(int type, int code) {
  if (type == ICMP_TIME_EXCEEDED) return "time exceeded";
  if (type == ICMP_DEST_UNREACH && code == ICMP_PORT_UNREACH) return "port unreachable";
  return "type " + std::to_string(type) + " code " + std::to_string(code);
}

// Where the next-hop scan goes: the "nexthop" member of the device information, else the
// default gateway.
struct nexthop_plan {
  in_addr target{};
  bool is_gateway = true;  // no target given: the default gateway
  int max_hops = default_max_hops;
};

int nexthop_config(nexthop_plan &plan) {
  Json::Value root;
  int rc = read_device_info("", root);
  if (rc == VS_ENOENT) return VS_OK;  // no file: nothing configured
  if (rc != VS_OK) return rc;
  const Json::Value *n = root.find("nexthop", "nexthop" + 7);
  if (!n) return VS_OK;
  if (!n->isObject()) return VS_EFORMAT;
  if (const Json::Value *t = n->find("target", "target" + 6)) {
    if (!t->isString() || !valid_ipv4(t->asString())) return VS_EFORMAT;
    inet_pton(AF_INET, t->asCString(), &plan.target);
    plan.is_gateway = false;
  }
  if (const Json::Value *h = n->find("max_hops", "max_hops" + 8)) {
    if (!h->isUInt() || h->asUInt() < 1 || h->asUInt() > max_max_hops) return VS_EFORMAT;
    plan.max_hops = static_cast<int>(h->asUInt());
  }
  return VS_OK;
}

void nexthop_scan(run *r, nexthop_plan plan) {
  const std::string target = ntoa(plan.target);
  const std::string what = (plan.is_gateway ? "gateway " : "target ") + target;
  Json::Value doc(Json::objectValue);
  doc["state"] = "running";
  doc["target"] = target;
  doc["target_is_gateway"] = plan.is_gateway;
  doc["max_hops"] = plan.max_hops;
  doc["hops"] = Json::Value(Json::arrayValue);
  doc["next_active_hop"] = Json::Value(Json::nullValue);
  doc["reached"] = false;
  doc["started"] = unix_now();
  write_result(nexthop_result_path, doc);
  log_line(log_level::debug, "nexthop test: probing " +
                                 std::string(plan.is_gateway ? "default gateway " : "target ") +
                                 target);
  std::string next_hop;
  std::string outcome;
  log_level level = log_level::error;
  for (int ttl = 1; ttl <= plan.max_hops && outcome.empty(); ++ttl) {
    setsockopt(r->sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = plan.target;
    to.sin_port = htons(static_cast<uint16_t>(first_port + ttl - 1));
    if (sendto(r->sock, "velto", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
      outcome = std::string("probe not sent: ") + strerror(errno);
      break;
    }
    clock::time_point deadline = clock::now() + answer_wait;
    bool answered = false;
    Json::Value hop(Json::objectValue);
    hop["hop"] = ttl;
    hop["address"] = Json::Value(Json::nullValue);
    while (!answered) {
      int w = r->wait(deadline);
      if (w < 0) {
        end_run(*r, nexthop_result_path, doc, "stopped", log_level::debug, "nexthop test: stopped");
        return;
      }
      if (w == 0) break;
      int got = 0, type = 0, code = 0;
      in_addr from{};
      if (!read_answer(r->sock, got, type, code, from) || got != ttl) continue;
      answered = true;
      const std::string sender = ntoa(from);
      hop["address"] = sender;
      hop["icmp"] = icmp_name(type, code);
      if (next_hop.empty()) {
        next_hop = sender;
        doc["next_active_hop"] = sender;
      }
      if (type == ICMP_TIME_EXCEEDED) {
        log_line(log_level::debug, "nexthop test: hop " + std::to_string(ttl) + " " + sender);
      } else if (type == ICMP_DEST_UNREACH && code == ICMP_PORT_UNREACH) {
        outcome = what + " reached at hop " + std::to_string(ttl) + ", next active hop " + next_hop;
        level = log_level::debug;
        doc["reached"] = true;
      } else {
        outcome = what + " unreachable at hop " + std::to_string(ttl) + " (ICMP type " +
                  std::to_string(type) + " code " + std::to_string(code) + " from " + sender + ")";
      }
    }
    doc["hops"].append(hop);
    if (!answered)
      log_line(log_level::debug, "nexthop test: hop " + std::to_string(ttl) + " no answer");
  }
  if (outcome.empty())
    outcome = what + " not reached in " + std::to_string(plan.max_hops) + " hops" +
              (next_hop.empty() ? std::string(", no hop answered")
                                : ", next active hop " + next_hop);
  end_run(*r, nexthop_result_path, doc, "done", level, "nexthop test: " + outcome);
}

void rglink_ping(run *r, icmp_socket sock, int port, in_addr target, unsigned probes) {
  const std::string name = "rglink " + std::to_string(port) + " ping " + ntoa(target);
  const std::string path = rglink_result_path(port);
  Json::Value doc(Json::objectValue);
  doc["state"] = "running";
  doc["port"] = port;
  doc["target"] = ntoa(target);
  doc["probes"] = probes;
  doc["sent"] = 0;
  doc["received"] = 0;
  doc["rtt_ms"] = Json::Value(Json::nullValue);
  doc["started"] = unix_now();
  write_result(path, doc);
  unsigned sent = 0, received = 0;
  double rtt_min = 0, rtt_max = 0, rtt_sum = 0;
  clock::time_point next = clock::now();
  auto stopped = [&] {
    doc["sent"] = sent;
    doc["received"] = received;
    end_run(*r, path, doc, "stopped", log_level::debug, name + ": stopped");
  };
  for (unsigned seq = 1; seq <= probes; ++seq) {
    if (seq > 1 && r->pause(next) < 0) return stopped();
    clock::time_point at = clock::now();
    next = at + answer_wait;
    ++sent;
    if (send_echo(sock, target, static_cast<uint16_t>(seq)) != 0) continue;
    while (true) {
      int w = r->wait(next);
      if (w < 0) return stopped();
      if (w == 0) break;
      std::uint16_t got = 0;
      int rc;
      while ((rc = read_echo_reply(sock, target, got)) == 0) {
      }
      if (rc < 0 || got != seq) continue;
      double ms = std::chrono::duration<double, std::milli>(clock::now() - at).count();
      rtt_min = received ? std::min(rtt_min, ms) : ms;
      rtt_max = received ? std::max(rtt_max, ms) : ms;
      rtt_sum += ms;
      ++received;
      break;
    }
  }
  std::string line = name + ": " + std::to_string(probes) + " sent, " + std::to_string(received) +
                     " received";
  doc["sent"] = sent;
  doc["received"] = received;
  if (received) {
    char rtt[96];
    snprintf(rtt, sizeof rtt, ", rtt min/avg/max %.3f/%.3f/%.3f ms", rtt_min,
             rtt_sum / received, rtt_max);
    line += rtt;
    Json::Value v(Json::objectValue);
    v["min"] = std::round(rtt_min * 1000) / 1000;
    v["avg"] = std::round(rtt_sum / received * 1000) / 1000;
    v["max"] = std::round(rtt_max * 1000) / 1000;
    doc["rtt_ms"] = v;
  }
  end_run(*r, path, doc, "done", received ? log_level::debug : log_level::error, line);
}

// The run's wake pipe; false when it cannot be made.
bool open_wake(run &r) { return pipe2(r.wake, O_CLOEXEC | O_NONBLOCK) == 0; }

// Looks up the regional link of port in the default device information file.
int rglink_target(int port, in_addr &target, unsigned &probes) {
  Json::Value root;
  int rc = read_device_info("", root);
  if (rc != VS_OK) return rc;
  const Json::Value *links = root.find("rglinks", "rglinks" + 7);
  if (!links) return VS_ENOENT;
  if (!links->isObject()) return VS_EFORMAT;
  const std::string key = std::to_string(port);
  const Json::Value *link = links->find(key.data(), key.data() + key.size());
  if (!link) return VS_ENOENT;
  if (!link->isObject()) return VS_EFORMAT;
  const Json::Value *t = link->find("target", "target" + 6);
  if (!t || !t->isString() || !valid_ipv4(t->asString())) return VS_EFORMAT;
  inet_pton(AF_INET, t->asCString(), &target);
  probes = default_probes;
  if (const Json::Value *p = link->find("probes", "probes" + 6)) {
    if (!p->isUInt() || p->asUInt() < 1 || p->asUInt() > max_probes) return VS_EFORMAT;
    probes = p->asUInt();
  }
  return VS_OK;
}

}  // namespace

int Start_nexthop_udp_test() {
  touch_guard();
  tests &t = the_tests();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.closed) return VS_ESYS;
  if (t.nexthop && !t.nexthop->finished) return VS_EBUSY;
  t.nexthop.reset();
  nexthop_plan plan;
  if (int rc = nexthop_config(plan)) return rc;
  if (plan.is_gateway && !default_gateway(plan.target)) return VS_ENOGW;
  auto r = std::make_unique<run>();
  r->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  if (r->sock < 0 || setsockopt(r->sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
      !open_wake(*r))
    return VS_ESYS;
  try {
    r->thread = veltosetup::quiet_thread(nexthop_scan, r.get(), plan);
  } catch (const std::system_error &) {
    return VS_ESYS;
  }
  t.nexthop = std::move(r);
  return VS_OK;
}

void Stop_nexthop_udp_test() {
  tests &t = the_tests();
  std::unique_ptr<run> r;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    r = std::move(t.nexthop);
  }
  if (r) r->stop();  // the run's destructor joins
}

void Stop_rglink_ping_tests() {
  tests &t = the_tests();
  std::map<int, std::unique_ptr<run>> rglinks;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    rglinks.swap(t.rglinks);
  }
  for (auto &r : rglinks) r.second->stop();
  rglinks.clear();  // the runs' destructors join, each after its last line
}

int Start_rglink_ping_test(int port) {
  touch_guard();
  if (port < 1 || port > 65535) return VS_EINVAL;
  in_addr target{};
  unsigned probes = 0;
  int rc = rglink_target(port, target, probes);
  if (rc != VS_OK) return rc;

  tests &t = the_tests();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.closed) return VS_ESYS;
  for (auto it = t.rglinks.begin(); it != t.rglinks.end();)
    it = it->second->finished ? t.rglinks.erase(it) : std::next(it);
  if (t.rglinks.count(port)) return VS_EBUSY;
  auto r = std::make_unique<run>();
  icmp_socket sock = open_icmp_socket();
  r->sock = sock.fd;  // the run closes it
  if (r->sock < 0 || !open_wake(*r)) return VS_ESYS;
  try {
    r->thread = veltosetup::quiet_thread(rglink_ping, r.get(), sock, port, target, probes);
  } catch (const std::system_error &) {
    return VS_ESYS;
  }
  t.rglinks.emplace(port, std::move(r));
  return VS_OK;
}
