// The daemon attacked from outside through the bus socket with a client of its own (the frames of
// the protocol written and read here, not the bus library's client): 64 clients of mixed requests
// with its memory, descriptors and threads before and after; SIGTERM under that load; storms of
// connections that close at once; connections that stop half way through a frame beside normal
// calls; fuzzed request bodies; the idle connections of one uid beside the calls of another and
// of root; and "help" beside peers that hold the pool lock (bench_help_beside_reload, run as it
// is). The daemon runs the real WAN setup library; its test interface is the loopback one.
//
//     bench_reliability [SCALE]    (SCALE multiplies the counts of requests, connections and calls
//                                  but the half-frame batches; default 1)
//
// Each pass/fail count is a RESULT line, each timed figure a FIGURE line with its baseline
// measured in the same run.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <velto/paths.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "load.h"
#include "proc.h"
#include "stats.h"
#include "wmd.h"

extern char **environ;

namespace {

using namespace bench;

double scale = 1;
long scaled(long n) { return std::max(1L, long(double(n) * scale)); }

constexpr int kBoundMs = 30000;  // a bound against a daemon that hangs, not a measurement
constexpr uid_t kIdleUid = 65534, kOtherUid = 65533;
constexpr gid_t kAllowedGroup = 47391;  // the group setting that lets both uids in

// ---- the raw client ----

sockaddr_un socket_addr;

void prepare_addr() {
  int dirfd = -1;
  if (cbus_sockaddr(&socket_addr, VELTO_CTLBUS_DIR "/VeltoWmd.sock", &dirfd) != 0 || dirfd >= 0)
    fail("the socket path " VELTO_CTLBUS_DIR "/VeltoWmd.sock does not fit an address");
}

// A connected socket, or -1 with errno. Connect and sends are bounded through SO_SNDTIMEO.
int raw_connect() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{kBoundMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&socket_addr), sizeof socket_addr) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string request_frame(const std::string &command, const std::string &body) {
  const cbus_req_hdr hdr{CBUS_REQ_MAGIC, uint32_t(command.size()), uint64_t(body.size())};
  std::string out(reinterpret_cast<const char *>(&hdr), sizeof hdr);
  return out + command + body;
}

bool send_all(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads up to n bytes, each wait bounded; the count read (short at EOF, an error or the bound).
size_t read_upto(int fd, char *p, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd w{fd, POLLIN, 0};
    if (poll(&w, 1, kBoundMs) != 1) break;
    const ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

// What came back on one connection.
struct answer {
  enum what_t {
    no_connect,  // connect failed (errno in err): no service
    unanswered,  // the connection ended without a byte of a response
    half,        // part of a response, then the end
    bad_frame,   // wrong magic, a length out of bounds, or bytes after the response
    frame        // a whole response: kind and payload
  } what = no_connect;
  int err = 0;
  uint32_t kind = 0;
  std::string payload;
};

answer read_answer(int fd) {
  answer a;
  cbus_rsp_hdr hdr{};
  const size_t got = read_upto(fd, reinterpret_cast<char *>(&hdr), sizeof hdr);
  if (got == 0) {
    a.what = answer::unanswered;
    return a;
  }
  if (got < sizeof hdr) {
    a.what = answer::half;
    return a;
  }
  if (hdr.magic != CBUS_RSP_MAGIC || hdr.len > (16u << 20) ||
      (hdr.kind != CBUS_RSP_REPLY && hdr.len > CBUS_REFUSAL_MAX)) {
    a.what = answer::bad_frame;
    return a;
  }
  a.kind = hdr.kind;
  a.payload.resize(hdr.len);
  if (read_upto(fd, a.payload.data(), hdr.len) < hdr.len) {
    a.what = answer::half;
    return a;
  }
  // At most one response on a connection, then its end.
  char extra;
  a.what = read_upto(fd, &extra, 1) == 0 ? answer::frame : answer::bad_frame;
  return a;
}

answer exchange(const std::string &frame_bytes) {
  const int fd = raw_connect();
  if (fd < 0) {
    answer a;
    a.err = errno;
    return a;
  }
  // A refusal may come while the request is still being sent: read what came either way.
  (void)send_all(fd, frame_bytes);
  answer a = read_answer(fd);
  close(fd);
  return a;
}

answer exchange(const std::string &command, const std::string &body) {
  return exchange(request_frame(command, body));
}

// ---- what a reply must be ----

std::string golden(const std::string &name) {
  std::ifstream in(std::string(BENCH_GOLDEN_DIR) + "/help_" + name + ".txt");
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().empty()) fail("no help text " + name + " under " BENCH_GOLDEN_DIR);
  return s.str();
}

std::string general_help, show_help;
std::vector<std::string> command_help;  // every command's help text

// A JSON reply to command: an object whose data.command is command and whose error, when there,
// is an integer; *error gets it (0 when absent).
bool json_reply(const std::string &text, const std::string &command, int *error = nullptr) {
  Json::Value root;
  try {
    if (!Json::Reader().parse(text.data(), text.data() + text.size(), root, false)) return false;
  } catch (const std::exception &) {
    return false;
  }
  if (!root.isObject() || !root["data"].isObject() || root["data"]["command"] != command)
    return false;
  const Json::Value err = root.get("error", 0);
  if (!err.isInt()) return false;
  if (error) *error = err.asInt();
  return true;
}

enum class expect { general_help, show_help, json, json_parse_error, any_help };

struct request {
  std::string command, body;
  expect want;
  std::string bytes;  // the frame
};

request make(std::string command, std::string body, expect want) {
  request r{std::move(command), std::move(body), want, {}};
  r.bytes = request_frame(r.command, r.body);
  return r;
}

bool well_formed(const request &rq, const answer &a) {
  if (a.what != answer::frame || a.kind != CBUS_RSP_REPLY) return false;
  switch (rq.want) {
    case expect::general_help: return a.payload == general_help;
    case expect::show_help: return a.payload == show_help;
    case expect::json: return json_reply(a.payload, rq.command);
    case expect::json_parse_error: {
      int error = 0;
      return json_reply(a.payload, rq.command, &error) && error == -3019;
    }
    case expect::any_help:
      if (a.payload.empty() || a.payload == general_help) return true;
      for (const std::string &t : command_help)
        if (a.payload == t) return true;
      return false;
  }
  return false;
}

const std::string kTestIface = "{\"ifname\": \"lo\"}";

// The mix of the load: help, Show, Add and Del of the loopback interface, bad JSON, unknown
// commands, Reload_condition.
std::vector<request> load_mix() {
  std::vector<request> mix;
  auto add = [&](int weight, const request &r) {
    for (int i = 0; i < weight; ++i) mix.push_back(r);
  };
  add(3, make("help", "", expect::general_help));
  add(1, make("help", "{\"method\": \"Show_monitor_iface\"}", expect::show_help));
  add(3, make("Show_monitor_iface", "", expect::json));
  add(1, make("Show_monitor_iface", kTestIface, expect::json));
  add(2, make("Add_monitor_iface", "{\"ifname\": \"lo\", \"gateway\": \"127.0.0.1\", \"bandwidth\": \"1000\"}",
              expect::json));
  add(2, make("Del_monitor_iface", kTestIface, expect::json));
  add(1, make("Show_monitor_iface", "{\"ifname\": ", expect::json_parse_error));
  add(1, make("Add_monitor_iface", "{\"ifname\" \"lo\"}", expect::json_parse_error));
  add(2, make("No_such_command", "", expect::general_help));
  add(1, make("no such\x01" "command", "{}", expect::general_help));
  add(2, make("Reload_condition", "{}", expect::json));
  return mix;
}

// ---- the daemon ----

int count_entries(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

struct footprint {
  long rss_kb;
  int fds, threads;
};

footprint measure(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {status_kb(pid, "VmRSS"), count_entries(proc + "/fd"), count_entries(proc + "/task")};
}

bool answers_help() {
  const answer a = exchange("help", "");
  return a.what == answer::frame && a.kind == CBUS_RSP_REPLY;
}

std::unique_ptr<child> start_daemon(const std::string &out_path) {
  for (const char *dir : {VELTO_RUN_DIR, VELTO_LOG_DIR, VELTO_NETCONF_DIR})
    std::filesystem::create_directories(dir);
  if (!std::filesystem::exists(VELTO_DEVICE_INFO_PATH))
    write_file(VELTO_DEVICE_INFO_PATH, "{\"ports\": {}}\n");
  auto d = std::make_unique<child>(std::vector<std::string>{root_path("/usr/sbin/velto_wmd"), "x"},
                                   std::vector<std::string>{"LD_LIBRARY_PATH=" + lib_dir()}, out_path);
  const auto end = clock_type::now() + std::chrono::seconds(30);
  while (!answers_help()) {
    if (!d->running()) fail("velto_wmd ended at start; its output is in " + out_path);
    if (clock_type::now() >= end) fail("velto_wmd does not answer help within 30 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return d;
}

// Empties the pool of the test interface and lets the threads started for the load end (a request
// thread beyond the base ends after 2 s idle), so that two footprints compare like with like.
footprint settled(pid_t pid) {
  exchange("Del_monitor_iface", kTestIface);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  return measure(pid);
}

char group_file_c[4096];
void remove_group_file() { unlink(group_file_c); }

// The group setting that lets kAllowedGroup in, read when the service is made; gone at the end.
void write_group_setting() {
  const std::string path = root_path("/etc/ctlbus/VeltoWmd.group");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  snprintf(group_file_c, sizeof group_file_c, "%s", path.c_str());
  on_cleanup(remove_group_file);
  write_file(path, std::to_string(kAllowedGroup) + "\n");
  if (chmod(path.c_str(), 0644) != 0) fail("chmod " + path);
}

// ---- the phases ----

struct tally {
  std::atomic<long> sent{0};  // requests tried so far
  std::atomic<long> ok{0}, bad{0}, unanswered{0}, half{0}, no_connect{0}, refused_stopping{0};
  std::mutex first_lck;
  std::string first_bad;

  void add(const request &rq, const answer &a, bool stopping_allowed) {
    if (well_formed(rq, a)) {
      ok++;
      return;
    }
    if (stopping_allowed && a.what == answer::no_connect) {
      no_connect++;
      return;
    }
    if (stopping_allowed && a.what == answer::frame && a.kind == CBUS_RSP_SHUTDOWN) {
      refused_stopping++;
      return;
    }
    if (a.what == answer::unanswered) unanswered++;
    else if (a.what == answer::half) half++;
    else if (a.what == answer::no_connect) no_connect++;
    else bad++;
    const std::lock_guard<std::mutex> hold(first_lck);
    if (first_bad.empty())
      first_bad = rq.command + " " + rq.body.substr(0, 60) + " -> what " + std::to_string(a.what) +
                  " kind " + std::to_string(a.kind) + " errno " + std::to_string(a.err) + " \"" +
                  a.payload.substr(0, 120) + "\"";
  }
  long faults() const { return bad + unanswered + half; }
  void print_first() const {
    if (!first_bad.empty()) printf("  first fault: %s\n", first_bad.c_str());
  }
};

// clients threads, each sending `per_client` requests of the mix in a seeded random order (or
// until stop, when given, and the service is gone).
void run_clients(int clients, long per_client, tally &t, const std::atomic<bool> *stopping = nullptr) {
  const std::vector<request> mix = load_mix();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      std::mt19937 rng(1000u + unsigned(c));
      for (long i = 0; i < per_client; ++i) {
        const request &rq = mix[rng() % mix.size()];
        t.sent++;
        const answer a = exchange(rq.bytes);
        const bool after = stopping && *stopping;
        t.add(rq, a, after);
        if (after && a.what == answer::no_connect) break;
      }
    });
  for (auto &th : threads) th.join();
}

void load_phase(pid_t pid) {
  constexpr int kClients = 64, kSlices = 3;
  const long per_slice = std::max(1L, scaled(300032) / kClients / kSlices);
  const long total = per_slice * kClients * kSlices;
  // Warm-up as long as a third: every request thread and its allocator arena in use for a while.
  tally warm;
  run_clients(kClients, per_slice, warm);
  const footprint before = settled(pid);
  tally t;
  std::vector<long> rss{before.rss_kb};
  footprint after = before;
  double seconds = 0;
  for (int i = 0; i < kSlices; ++i) {
    const auto t0 = clock_type::now();
    run_clients(kClients, per_slice, t);
    seconds += us_since(t0) / 1e6;
    after = settled(pid);
    rss.push_back(after.rss_kb);
  }
  const double per_100k = 100000.0 / double(per_slice * kClients);
  printf("RESULT load_replies value=%ld/%ld well_formed bad=%ld unanswered=%ld half=%ld no_connect=%ld "
         "goal=all\n",
         t.ok.load(), total, t.bad.load(), t.unanswered.load(), t.half.load(), t.no_connect.load());
  t.print_first();
  printf("  %d clients, %ld requests in %.1f s (%.0f/s), after %ld of warm-up\n", kClients, total,
         seconds, double(total) / seconds, warm.sent.load());
  printf("RESULT load_rss_growth value=%.1fKiB/100k_requests rss_before=%ldKiB rss_after=%ldKiB goal=0\n",
         double(after.rss_kb - before.rss_kb) * per_100k / kSlices, before.rss_kb, after.rss_kb);
  printf("  VmRSS after each third of the requests:");
  for (size_t i = 1; i < rss.size(); ++i)
    printf(" %ldKiB (%+.1fKiB/100k)", rss[i], double(rss[i] - rss[i - 1]) * per_100k);
  printf("\n");
  printf("RESULT load_fds value=%d before=%d goal=constant\n", after.fds, before.fds);
  printf("RESULT load_threads value=%d before=%d goal=constant\n", after.threads, before.threads);
  fflush(stdout);
}

void sigterm_phase(const temp_dir &tmp) {
  std::unique_ptr<child> d = start_daemon(tmp / "sigterm.out");
  exchange("Add_monitor_iface", "{\"ifname\": \"lo\", \"gateway\": \"127.0.0.1\", \"bandwidth\": \"1000\"}");
  tally t;
  std::atomic<bool> stopping{false};
  const long per_client = scaled(300032) / 64;
  // The signal half way through the load.
  std::thread signaller([&] {
    while (t.sent < per_client * 32) std::this_thread::sleep_for(std::chrono::microseconds(200));
    stopping = true;
    kill(d->pid(), SIGTERM);
  });
  run_clients(64, per_client, t, &stopping);
  signaller.join();
  const auto end = clock_type::now() + std::chrono::seconds(30);
  while (d->running() && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int status = d->stop(SIGTERM);  // reaps the exited process; a bound on one that hangs
  printf("RESULT sigterm_under_load value=%s status=%d sent=%ld answered_well_formed=%ld refused_shutting_down=%ld "
         "no_service=%ld bad=%ld unanswered=%ld half=%ld goal=exit_0,no_fault\n",
         WIFEXITED(status) && WEXITSTATUS(status) == 0 && t.faults() == 0 ? "pass" : "FAIL",
         status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, t.sent.load(), t.ok.load(),
         t.refused_stopping.load(), t.no_connect.load(), t.bad.load(), t.unanswered.load(), t.half.load());
  t.print_first();
  fflush(stdout);
}

void storm_phase(pid_t pid) {
  constexpr int kThreads = 8;
  const long per_thread = scaled(60000) / kThreads;
  const footprint before = measure(pid);
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  const auto t0 = clock_type::now();
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (long n = 0; n < per_thread; ++n) {
        const int fd = raw_connect();
        if (fd < 0) failed++;
        else close(fd);
      }
    });
  for (auto &th : threads) th.join();
  const double seconds = us_since(t0) / 1e6;
  const bool alive = answers_help();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const footprint after = measure(pid);
  printf("RESULT connect_close_storm value=%ld/%ld connected failed=%ld alive=%s fds=%d fds_before=%d "
         "threads=%d threads_before=%d goal=all_connected,alive\n",
         kThreads * per_thread - failed, kThreads * per_thread, failed.load(), alive ? "yes" : "NO",
         after.fds, before.fds, after.threads, before.threads);
  printf("  %.0f connections/s from %d threads\n", double(kThreads * per_thread) / seconds, kThreads);
  fflush(stdout);
}

void half_frame_phase() {
  constexpr int kHeld = 500, kRounds = 5, kThreads = 4, kPerBatch = 1000;
  const request show = make("Show_monitor_iface", "", expect::json);
  tally t;
  auto batch = [&](std::vector<double> &out) {
    std::vector<std::vector<double>> per(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        for (int n = 0; n < kPerBatch / kThreads; ++n) {
          const auto t0 = clock_type::now();
          const answer a = exchange(show.bytes);
          per[size_t(i)].push_back(us_since(t0));
          t.add(show, a, false);
        }
      });
    for (auto &th : threads) th.join();
    for (auto &v : per) out.insert(out.end(), v.begin(), v.end());
  };
  const std::string part = show.bytes.substr(0, 10);
  std::vector<double> without, with;
  long not_held = 0, open_failed = 0;
  for (int r = 0; r < kRounds; ++r) {
    batch(without);
    std::vector<int> fds;
    for (int i = 0; i < kHeld; ++i) {
      // Every other one sends nothing at all.
      const int fd = raw_connect();
      if (fd < 0 || (i % 2 && !send_all(fd, part))) {
        open_failed++;
        if (fd >= 0) close(fd);
        continue;
      }
      fds.push_back(fd);
    }
    batch(with);
    // Still held: nothing came back on them yet (the request deadline is seconds away).
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 0) not_held++;
      close(fd);
    }
  }
  figure("half_frame_p99", p99(with), p99(without), "us", "<=2.0", 0);
  printf("  p50 %.0fus with, %.0fus without; %d rounds of %d Show calls from %d threads each way, %d "
         "connections beside holding nothing or 10 bytes of a frame (%ld not opened, %ld answered early)\n",
         median(with), median(without), kRounds, kPerBatch, kThreads, kHeld, open_failed, not_held);
  printf("RESULT half_frame_calls value=%ld/%ld well_formed goal=all\n", t.ok.load(),
         long(with.size() + without.size()));
  t.print_first();
  fflush(stdout);
}

// A body derived from a valid one: bytes flipped, dropped, doubled or put in.
std::string mutate(std::string s, std::mt19937 &rng) {
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 4) {
      case 0: if (!s.empty()) s[at] = char(rng()); break;
      case 1: if (!s.empty()) s.erase(at, 1 + rng() % 4); break;
      case 2: s.insert(at, 1, "{}[]\",:\\0-e."[rng() % 12]); break;
      default: if (!s.empty()) s.insert(at, s.substr(at, 1 + rng() % 8)); break;
    }
  }
  return s;
}

void fuzz_phase(pid_t pid) {
  constexpr int kThreads = 8;
  const long per_thread = scaled(120000) / kThreads;
  // Commands that touch nothing outside the pool; the Adds that a mutation lets through are
  // emptied out afterwards.
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"help", "{\"method\": \"Show_monitor_iface\"}"},
      {"Show_monitor_iface", kTestIface},
      {"Del_monitor_iface", kTestIface},
      {"Reload_condition", "{}"},
      {"Reset_iface_bandwidth", "{\"ifname\": \"lo\", \"bandwidth\": \"500\"}"},
      {"Add_monitor_iface", "{\"ifname\": \"lo\", \"gateway\": \"127.0.0.1\", \"bandwidth\": \"1000\"}"},
  };
  tally t;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      std::mt19937 rng(7000u + unsigned(i));
      for (long n = 0; n < per_thread; ++n) {
        const auto &seed = seeds[rng() % seeds.size()];
        std::string body;
        if (rng() % 3 == 0) {
          body.resize(rng() % 300);
          for (char &c : body) c = char(rng());
        } else {
          body = mutate(seed.second, rng);
        }
        const request rq = make(seed.first, body, seed.first == "help" ? expect::any_help : expect::json);
        t.add(rq, exchange(rq.bytes), false);
      }
    });
  for (auto &th : threads) th.join();
  const bool alive = answers_help() && kill(pid, 0) == 0;
  printf("RESULT fuzzed_bodies value=%ld/%ld well_formed bad=%ld unanswered=%ld half=%ld no_connect=%ld "
         "alive=%s goal=all,alive\n",
         t.ok.load(), kThreads * per_thread, t.bad.load(), t.unanswered.load(), t.half.load(),
         t.no_connect.load(), alive ? "yes" : "NO");
  t.print_first();
  fflush(stdout);
  // Whatever the fuzzed Adds put in the pool goes again.
  const answer shown = exchange("Show_monitor_iface", "");
  Json::Value root;
  if (shown.what == answer::frame && Json::Reader().parse(shown.payload, root, false))
    for (const std::string &name : root["data"]["IFACE"].getMemberNames()) {
      Json::Value del;
      del["ifname"] = name;
      exchange("Del_monitor_iface", Json::FastWriter().write(del));
    }
}

// In a forked child: the identity of uid (group kAllowedGroup beside), after raising the
// descriptor limit it needs. False when that fails.
bool become(uid_t uid, rlim_t descriptors) {
  rlimit lim{descriptors, descriptors};
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const gid_t groups[] = {kAllowedGroup};
  return setgroups(1, groups) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

void idle_uid_phase() {
  const long idle = scaled(2000), calls = scaled(300);
  int ready[2], go[2], counts[2], other[2];
  if (pipe(ready) || pipe(go) || pipe(counts) || pipe(other)) fail("pipe");
  child holder([&]() -> int {
    close(ready[0]);
    close(go[1]);
    close(counts[0]);
    if (!become(kIdleUid, rlim_t(idle + 64))) return 2;
    std::vector<int> fds;
    long open_failed = 0;
    for (long i = 0; i < idle; ++i) {
      const int fd = raw_connect();
      if (fd < 0) open_failed++;
      else fds.push_back(fd);
    }
    (void)!write(ready[1], "r", 1);
    char c;
    (void)!read(go[0], &c, 1);  // until the others are done
    long held = 0, refused = 0, other_end = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) {
        held++;
        continue;
      }
      const answer a = read_answer(fd);
      if (a.what == answer::frame && a.kind == CBUS_RSP_BUSY) refused++;
      else other_end++;
    }
    char line[128];
    const int n = snprintf(line, sizeof line, "%ld %ld %ld %ld", held, refused, other_end, open_failed);
    (void)!write(counts[1], line, size_t(n));
    return 0;
  });
  close(ready[1]);
  close(go[0]);
  close(counts[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) fail("the idle uid's process did not open its connections");
  const auto t0 = clock_type::now();

  const request help = make("help", "", expect::general_help);
  child caller([&]() -> int {
    close(other[0]);
    if (!become(kOtherUid, 256)) return 2;
    long answered = 0;
    for (long i = 0; i < calls; ++i) answered += well_formed(help, exchange(help.bytes)) ? 1 : 0;
    char line[32];
    const int n = snprintf(line, sizeof line, "%ld", answered);
    (void)!write(other[1], line, size_t(n));
    return 0;
  });
  close(other[1]);
  long root_answered = 0;
  for (long i = 0; i < calls; ++i) root_answered += well_formed(help, exchange(help.bytes)) ? 1 : 0;
  char buf[128] = {};
  const ssize_t got_other = read(other[0], buf, sizeof buf - 1);
  const long other_answered = got_other > 0 ? strtol(buf, nullptr, 10) : -1;
  const double seconds = us_since(t0) / 1e6;
  close(go[1]);
  char counts_text[128] = {};
  long held = -1, refused = -1, other_end = -1, open_failed = -1;
  if (read(counts[0], counts_text, sizeof counts_text - 1) > 0)
    sscanf(counts_text, "%ld %ld %ld %ld", &held, &refused, &other_end, &open_failed);
  holder.stop(SIGKILL);
  caller.stop(SIGKILL);
  for (int fd : {ready[0], counts[0], other[0]}) close(fd);

  printf("RESULT idle_uid_connections value=%ld held uid=%u opened=%ld refused_too_many=%ld "
         "ended_otherwise=%ld connect_failed=%ld cap=%d\n",
         held, unsigned(kIdleUid), idle, refused, other_end, open_failed, CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT);
  printf("RESULT calls_beside_idle_uid value=%ld/%ld answered uid=%u goal=all\n", other_answered, calls,
         unsigned(kOtherUid));
  printf("RESULT root_calls_beside_idle_uid value=%ld/%ld answered goal=all\n", root_answered, calls);
  printf("  both sets of calls within %.2f s of the idle connections (their request deadline is 5 s)\n",
         seconds);
  fflush(stdout);
}

// bench_help_beside_reload as it is, its lines on this program's standard output.
void help_beside_reload_phase() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string prog = std::filesystem::path(self).parent_path() / "bench_help_beside_reload";
  char *args[] = {prog.data(), nullptr};
  fflush(stdout);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) != 0 || waitpid(pid, &status, 0) != pid)
    status = -1;
  if (status != 0) printf("RESULT help_beside_reload value=FAIL status=%d\n", status);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 || (argc == 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")))) {
    printf("usage: %s [SCALE]\n  SCALE multiplies the counts (default 1: 64 clients x 300,032 requests, ...)\n",
           argv[0]);
    return argc == 2 ? 0 : 2;
  }
  if (argc == 2) {
    char *end = nullptr;
    scale = strtod(argv[1], &end);
    if (!end || *end || !(scale > 0)) {
      fprintf(stderr, "bench_reliability: SCALE must be a positive number\n");
      return 2;
    }
  }
  if (geteuid() != 0) fail("needs root (clients of other uids)");
  signal(SIGPIPE, SIG_IGN);
  // Descriptors for the connections held open here; the daemon inherits the limit.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 8192) lim.rlim_cur = 8192;
  if (lim.rlim_max < lim.rlim_cur) lim.rlim_max = lim.rlim_cur;
  setrlimit(RLIMIT_NOFILE, &lim);
  prepare_addr();
  general_help = golden("general");
  show_help = golden("Show_monitor_iface");
  for (const auto &entry : std::filesystem::directory_iterator(BENCH_GOLDEN_DIR)) {
    const std::string file = entry.path().filename();
    if (file.rfind("help_", 0) == 0 && file != "help_general.txt")
      command_help.push_back(golden(file.substr(5, file.size() - 9)));
  }
  print_load("start");
  temp_dir tmp;
  write_group_setting();
  {
    std::unique_ptr<child> d = start_daemon(tmp / "velto_wmd.out");
    load_phase(d->pid());
    storm_phase(d->pid());
    half_frame_phase();
    fuzz_phase(d->pid());
    idle_uid_phase();
    const int status = d->stop(SIGTERM);
    printf("RESULT daemon_end value=%s status=%d goal=exit_0\n",
           WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "pass" : "FAIL",
           status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  remove_group_file();
  sigterm_phase(tmp);
  help_beside_reload_phase();
  print_load("end");
  return 0;
}
