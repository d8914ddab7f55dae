// The ping of a regional link: ICMP echo requests to the far end that the device information names
// for a port, one a second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <velto/paths.h>
#include <veltosetup.h>

#include "device_reading.h"
#include "icmp.h"
#include "linktest.h"
#include "netdev.h"
#include <velto/quiet_thread.h>

using namespace velto::setup;

namespace {

// Probes of regional links running at once, each a thread, a socket and a wake pipe: the bound
// on what the peers that ask for them can make the process hold.
constexpr std::size_t kMaxRunning = 64;

std::string rglink_result_path(int port) {
  return VELTO_RUN_DIR "/rglink_test_" + std::to_string(port) + ".json";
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
  test_clock::time_point next = test_clock::now();
  auto stopped = [&] {
    doc["sent"] = sent;
    doc["received"] = received;
    end_run(*r, path, doc, "stopped", log_level::debug, name + ": stopped");
  };
  for (unsigned seq = 1; seq <= probes; ++seq) {
    if (seq > 1 && r->pause(next) < 0) return stopped();
    test_clock::time_point at = test_clock::now();
    next = at + kAnswerWait;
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
      double ms = std::chrono::duration<double, std::milli>(test_clock::now() - at).count();
      rtt_min = received ? std::min(rtt_min, ms) : ms;
      rtt_max = received ? std::max(rtt_max, ms) : ms;
      rtt_sum += ms;
      ++received;
      break;
    }
  }
  std::string line =
      name + ": " + std::to_string(probes) + " sent, " + std::to_string(received) + " received";
  doc["sent"] = sent;
  doc["received"] = received;
  if (received) {
    char rtt[96];
    snprintf(rtt, sizeof rtt, ", rtt min/avg/max %.3f/%.3f/%.3f ms", rtt_min, rtt_sum / received,
             rtt_max);
    line += rtt;
    Json::Value v(Json::objectValue);
    v["min"] = std::round(rtt_min * 1000) / 1000;
    v["avg"] = std::round(rtt_sum / received * 1000) / 1000;
    v["max"] = std::round(rtt_max * 1000) / 1000;
    doc["rtt_ms"] = v;
  }
  end_run(*r, path, doc, "done", received ? log_level::debug : log_level::error, line);
}

// Looks up the regional link of port in the default device information file.
int rglink_target(int port, in_addr &target, unsigned &probes) {
  reading_ptr r;
  int rc = current_reading(r);
  if (rc != VS_OK) return rc;
  device_reading::rglink link;
  rc = r->rglink_of(port, link);
  if (rc != VS_OK) return rc;
  target = link.target;
  probes = link.probes;
  return VS_OK;
}

}  // namespace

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

namespace {

// VS_EBUSY while a probe of the port runs or kMaxRunning probes do; finished ones are joined and
// dropped first. Call with the registry's lock held.
int busy(tests &t, int port) {
  for (auto it = t.rglinks.begin(); it != t.rglinks.end();)
    it = it->second->finished ? t.rglinks.erase(it) : std::next(it);
  return t.rglinks.count(port) || t.rglinks.size() >= kMaxRunning ? VS_EBUSY : VS_OK;
}

}  // namespace

int Start_rglink_ping_test(int port) {
  touch_guard();
  if (port < 1 || port > 65535) return VS_EINVAL;
  tests &t = the_tests();
  {
    // Refused before the device information is read, so that a storm of starts costs little.
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.closed) return VS_ESYS;
    if (int rc = busy(t, port)) return rc;
  }
  in_addr target{};
  unsigned probes = 0;
  int rc = rglink_target(port, target, probes);
  if (rc != VS_OK) return rc;

  std::lock_guard<std::mutex> hold(t.lock);
  if (t.closed) return VS_ESYS;
  if (int busy_rc = busy(t, port)) return busy_rc;
  auto r = std::make_unique<run>();
  icmp_socket sock = open_icmp_socket();
  r->sock = sock.fd;  // the run closes it
  if (r->sock < 0 || !r->open_wake()) return VS_ESYS;
  try {
    r->thread = velto::quiet_thread(rglink_ping, r.get(), sock, port, target, probes);
  } catch (const std::system_error &) {
    return VS_ESYS;
  }
  t.rglinks.emplace(port, std::move(r));
  return VS_OK;
}
