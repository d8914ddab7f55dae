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
#include <sched.h>
#include <sys/mount.h>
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
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "double_script.h"
#include "frame.h"
#include "load.h"
#include "pass_fd.h"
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
  const std::string text = read_file(std::string(BENCH_GOLDEN_DIR) + "/help_" + name + ".txt");
  if (text.empty()) fail("no help text " + name + " under " BENCH_GOLDEN_DIR);
  return text;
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

// wrapper: a command that the daemon's command line follows (it ends by running it).
std::unique_ptr<child> start_daemon(const std::string &out_path, const std::vector<std::string> &wrapper = {}) {
  for (const char *dir : {VELTO_RUN_DIR, VELTO_LOG_DIR, VELTO_NETCONF_DIR})
    std::filesystem::create_directories(dir);
  if (!std::filesystem::exists(VELTO_DEVICE_INFO_PATH))
    write_file(VELTO_DEVICE_INFO_PATH, "{\"ports\": {}}\n");
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {root_path("/usr/sbin/velto_wmd"), "x"});
  auto d = std::make_unique<child>(argv, std::vector<std::string>{"LD_LIBRARY_PATH=" + lib_dir()}, out_path);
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

// What the connections that hold_while (below) held came to, summed.
struct held {
  long quiet = 0, replying = 0, refused = 0, other = 0, open_failed = 0;
};

held hold_while(uid_t uid, long n, const std::string &bytes, const std::function<void()> &during);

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
    // Still held: nothing came back on them yet (the request deadline is seconds away).
    const held h = hold_while(0, kHeld, part, [&] { batch(with); });
    not_held += h.replying + h.refused + h.other;
    open_failed += h.open_failed;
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

// ---- connections a peer holds: one process's idle ones, one uid's unread replies ----

// n connections made by short-lived children of this process, at most per_process each, handed
// here: the service counts each against the child that connected it. Each is sent `bytes`; those
// not made (or not sent) count in *failed.
std::vector<int> connect_in_processes(long n, long per_process, const std::string &bytes, long *failed) {
  std::vector<int> fds;
  for (long left = n; left > 0; left -= per_process) {
    const long batch = std::min(left, per_process);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    const pid_t pid = fork();
    if (pid == 0) {
      close(pair[0]);
      for (long i = 0; i < batch; ++i) {
        const int fd = raw_connect();
        if (fd >= 0 && (bytes.empty() || send_all(fd, bytes)) && !velto_test::send_fd(pair[1], fd)) _exit(1);
        if (fd >= 0) close(fd);
      }
      _exit(0);
    }
    close(pair[1]);
    long got = 0;
    for (int fd; pid > 0 && got < batch && (fd = velto_test::recv_fd(pair[0])) >= 0; ++got) fds.push_back(fd);
    *failed += batch - got;
    close(pair[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  return fds;
}

// A child as uid that opens n connections (from processes of at most per_process each) and sends
// `bytes` (nothing when empty) on each, then reads nothing until told to look: what each holds
// then is counted (nothing back yet, a reply begun, a refusal for a cap, anything else), and the
// connections go with the child.
class connection_holder {
 public:
  connection_holder(uid_t uid, long n, const std::string &bytes, long per_process) {
    int ready[2], go[2], counts[2];
    if (pipe(ready) || pipe(go) || pipe(counts)) fail("pipe");
    process_ = std::make_unique<child>([=]() -> int {
      close(ready[0]);
      close(go[1]);
      close(counts[0]);
      if (!become(uid, rlim_t(n + 64))) return 2;
      long open_failed = 0;
      const std::vector<int> fds = connect_in_processes(n, per_process, bytes, &open_failed);
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!read(go[0], &c, 1);
      long quiet = 0, replying = 0, refused = 0, other = 0;
      for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        cbus_rsp_hdr hdr{};
        if (poll(&p, 1, 0) == 0) quiet++;
        else if (read_upto(fd, reinterpret_cast<char *>(&hdr), sizeof hdr) != sizeof hdr) other++;
        else if (hdr.kind == CBUS_RSP_REPLY) replying++;
        else if (hdr.kind == CBUS_RSP_BUSY) refused++;
        else other++;
      }
      char line[128];
      const int len = snprintf(line, sizeof line, "%ld %ld %ld %ld %ld", quiet, replying, refused, other,
                               open_failed);
      (void)!write(counts[1], line, size_t(len));
      char end;
      (void)!read(go[0], &end, 1);  // the connections stay until the holder goes
      return 0;
    });
    close(ready[1]);
    close(go[0]);
    close(counts[1]);
    go_ = go[1];
    counts_ = counts[0];
    char c;
    if (read(ready[0], &c, 1) != 1) fail("the holding process did not open its connections");
    close(ready[0]);
  }
  ~connection_holder() { release(); }
  // Counts what the connections hold now; they stay open.
  void look() {
    (void)!write(go_, "g", 1);
    char text[128] = {};
    if (read(counts_, text, sizeof text - 1) > 0)
      sscanf(text, "%ld %ld %ld %ld %ld", &quiet, &replying, &refused, &other, &open_failed);
  }
  // Closes every connection: the child ends.
  void release() {
    if (go_ >= 0) close(go_);
    if (counts_ >= 0) close(counts_);
    go_ = counts_ = -1;
    if (process_) process_->stop(SIGKILL);
    process_.reset();
  }
  long quiet = -1, replying = -1, refused = -1, other = -1, open_failed = -1;

 private:
  std::unique_ptr<child> process_;
  int go_ = -1, counts_ = -1;
};

// n connections of uid, each sent `bytes`, held while `during` runs, from as many processes as the
// cap of connections per process asks; what they hold once it has run.
held hold_while(uid_t uid, long n, const std::string &bytes, const std::function<void()> &during) {
  connection_holder h(uid, n, bytes, CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT);
  during();
  h.look();
  return {h.quiet, h.replying, h.refused, h.other, h.open_failed};
}

// `calls` help calls as uid (from a child unless root); how many were answered.
long help_calls_as(uid_t uid, long calls) {
  const request help = make("help", "", expect::general_help);
  auto run = [&] {
    long answered = 0;
    for (long i = 0; i < calls; ++i) answered += well_formed(help, exchange(help.bytes)) ? 1 : 0;
    return answered;
  };
  if (uid == 0) return run();
  int out[2];
  if (pipe(out)) fail("pipe");
  child caller([&]() -> int {
    close(out[0]);
    if (!become(uid, 256)) return 2;
    char line[32];
    const int n = snprintf(line, sizeof line, "%ld", run());
    (void)!write(out[1], line, size_t(n));
    return 0;
  });
  close(out[1]);
  char buf[32] = {};
  const long answered = read(out[0], buf, sizeof buf - 1) > 0 ? strtol(buf, nullptr, 10) : -1;
  close(out[0]);
  caller.stop(SIGKILL);
  return answered;
}

void idle_uid_phase() {
  const long idle = scaled(2000), calls = scaled(300);
  long root_answered = 0, other_answered = 0;
  const auto t0 = clock_type::now();
  double seconds = 0;
  // From as many processes as the cap per process asks, so that the uid's own cap shows.
  const held h = hold_while(kIdleUid, idle, "", [&] {
    other_answered = help_calls_as(kOtherUid, calls);
    root_answered = help_calls_as(0, calls);
    seconds = us_since(t0) / 1e6;
  });
  printf("RESULT idle_uid_connections value=%ld held uid=%u opened=%ld refused_too_many=%ld "
         "ended_otherwise=%ld connect_failed=%ld cap=%d\n",
         h.quiet, unsigned(kIdleUid), idle, h.refused, h.replying + h.other, h.open_failed,
         CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT);
  printf("RESULT calls_beside_idle_uid value=%ld/%ld answered uid=%u goal=all\n", other_answered, calls,
         unsigned(kOtherUid));
  printf("RESULT root_calls_beside_idle_uid value=%ld/%ld answered goal=all\n", root_answered, calls);
  printf("  both sets of calls within %.2f s of the idle connections (their request deadline is 5 s)\n",
         seconds);
  fflush(stdout);
}

// ---- bounds on link tests and on the probe rate ----

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// One peer asks for the ping test of each of 3,000 regional links at once (each 10 probes, 10 s);
// beside it root's help. What the daemon holds at the peak against its idle footprint.
void rglink_storm_phase(const temp_dir &tmp) {
  constexpr int kLinks = 3000;
  const kept_files kept({VELTO_DEVICE_INFO_PATH});  // the device information as it was
  std::string links;
  for (int port = 1; port <= kLinks; ++port)
    links += std::string(port > 1 ? ", " : "") + "\"" + std::to_string(port) +
             "\": {\"target\": \"127.0.0.1\", \"probes\": 10}";
  write_file(VELTO_DEVICE_INFO_PATH, "{\"ports\": {}, \"rglinks\": {" + links + "}}\n");
  std::unique_ptr<child> d = start_daemon(tmp / "rglink.out");
  const footprint idle = measure(d->pid());
  std::atomic<bool> done{false};
  footprint peak = idle;
  std::thread sampler([&] {
    while (!done) {
      const footprint f = measure(d->pid());
      peak.threads = std::max(peak.threads, f.threads);
      peak.fds = std::max(peak.fds, f.fds);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  long started = 0, busy = 0, other = 0, help_ok = 0, help_calls = 0;
  std::thread helper([&] {
    while (!done) {
      ++help_calls;
      help_ok += answers_help();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto t0 = clock_type::now();
  for (int port = 1; port <= kLinks; ++port) {
    int error = 0;
    const answer a = exchange("Rglink_Ping_Test", "{\"rglink\": \"" + std::to_string(port) + "\"}");
    if (a.what == answer::frame && json_reply(a.payload, "Rglink_Ping_Test", &error) && error == 0)
      ++started;
    else if (a.what == answer::frame && error == -3)
      ++busy;
    else
      ++other;
  }
  const double calls_s = us_since(t0) / 1e6;
  done = true;
  sampler.join();
  helper.join();
  printf("RESULT rglink_storm value=%s started=%ld busy=%ld other=%ld help=%ld/%ld goal=no_other,all_help\n",
         other == 0 && help_ok == help_calls ? "pass" : "FAIL", started, busy, other, help_ok, help_calls);
  printf("  %d Rglink_Ping_Test calls of one peer in %.2f s\n", kLinks, calls_s);
  figure("rglink_storm_peak_threads", peak.threads, idle.threads, "", "bounded", 0);
  figure("rglink_storm_peak_fds", peak.fds, idle.fds, "", "bounded", 0);
  const int status = d->stop(SIGTERM);
  printf("RESULT rglink_storm_end value=%s goal=exit_0\n",
         WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "pass" : "FAIL");
  fflush(stdout);
}

struct probe_run {
  double start_s = -1, cpu_pct = 0, help_p50_ms = 0, reload_s = 0, stop_s = 0;
};

// velto_wmd with 1,024 ports (512 veth pairs) at these probe settings: the time until it serves,
// its CPU, help and a reload of every port meanwhile, and the time SIGTERM takes.
probe_run probe_settings_run(const temp_dir &tmp, const std::string &settings) {
  std::string ports;
  for (int i = 0; i < 1024; ++i)
    ports += std::string(i ? ", " : "") + "\"wan" + std::to_string(i) + "\": {\"ifname\": \"" +
             (i % 2 ? "f" : "e") + std::to_string(i / 2) +
             "\", \"role\": \"wan\", \"ip4_gw\": \"127.0.0.1\", \"gateway_probe\": {" + settings + "}}";
  write_file(VELTO_DEVICE_INFO_PATH, "{\"ports\": {" + ports + "}}\n");
  probe_run r;
  const auto t0 = clock_type::now();
  auto d = std::make_unique<child>(std::vector<std::string>{root_path("/usr/sbin/velto_wmd"), "x"},
                                   std::vector<std::string>{"LD_LIBRARY_PATH=" + lib_dir()},
                                   tmp / "probe_rate.out");
  while (!answers_help() && d->running() && us_since(t0) < 90e6)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!answers_help()) {
    d->stop(SIGKILL);
    return r;  // start_s -1: it did not serve within 90 s
  }
  r.start_s = us_since(t0) / 1e6;
  const long ticks0 = cpu_ticks(d->pid());
  const auto c0 = clock_type::now();
  std::vector<double> help;
  while (us_since(c0) < 3e6) {
    const auto h0 = clock_type::now();
    answers_help();
    help.push_back(us_since(h0) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.cpu_pct = 100.0 * double(cpu_ticks(d->pid()) - ticks0) / double(sysconf(_SC_CLK_TCK)) /
              (us_since(c0) / 1e6);
  r.help_p50_ms = median(help);
  const auto l0 = clock_type::now();
  exchange("Reload_monitor_iface", "");
  r.reload_s = us_since(l0) / 1e6;
  const auto s0 = clock_type::now();
  kill(d->pid(), SIGTERM);
  while (d->running() && us_since(s0) < 30e6) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  r.stop_s = us_since(s0) / 1e6;
  d->stop(SIGKILL);
  return r;
}

// 1,024 ports at the shortest interval_ms and timeout_ms (10) against the same ports at the
// defaults, in network and mount namespaces of a child of this program.
void probe_rate_phase(const temp_dir &tmp) {
  fflush(stdout);
  child ns([&tmp]() -> int {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
      return 3;
    std::string batch = "link set lo up\n";
    for (int i = 0; i < 512; ++i)
      batch += "link add e" + std::to_string(i) + " type veth peer name f" + std::to_string(i) +
               "\nlink set e" + std::to_string(i) + " up\nlink set f" + std::to_string(i) + " up\n";
    write_file(tmp / "links.batch", batch);
    if (shell("ip -batch " + tmp / "links.batch") != 0) return 4;
    const kept_files kept({VELTO_DEVICE_INFO_PATH});  // the device information as it was
    const probe_run base = probe_settings_run(tmp, "\"interval_ms\": 1000, \"timeout_ms\": 1000");
    const probe_run fast = probe_settings_run(tmp, "\"interval_ms\": 10, \"timeout_ms\": 10");
    printf("RESULT probe_rate_serves value=%s start_s=%.2f baseline_start_s=%.2f goal=serves_within_10s\n",
           fast.start_s >= 0 && fast.start_s <= 10 ? "pass" : "FAIL", fast.start_s, base.start_s);
    if (fast.start_s < 0 || base.start_s < 0) return 5;
    figure("probe_rate_start_s", fast.start_s, base.start_s, "s", "<=10s");
    figure("probe_rate_cpu_pct", fast.cpu_pct, std::max(base.cpu_pct, 0.1), "%", "bounded", 1);
    figure("probe_rate_help_p50_ms", fast.help_p50_ms, base.help_p50_ms, "ms", "<=1.5");
    figure("probe_rate_reload_s", fast.reload_s, base.reload_s, "s", "<=10s");
    figure("probe_rate_sigterm_s", fast.stop_s, base.stop_s, "s", "<=2s");
    return 0;
  });
  const auto end = clock_type::now() + std::chrono::seconds(300);
  while (ns.running() && clock_type::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int status = ns.stop(SIGKILL);  // reaps the child that ended; a bound on one that hangs
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    printf("RESULT probe_rate value=FAIL status=%d\n", status);
  fflush(stdout);
}

// One root process holding thousands of idle connections: root is held to no per-uid cap, so
// only a cap per process leaves slots for the other root processes (nearly every client).
void process_hog_phase() {
  const long idle = scaled(2000), calls = scaled(300);
  connection_holder hog(0, idle, "", idle);  // one process
  const long root_answered = help_calls_as(0, calls);
  const long other_answered = help_calls_as(kOtherUid, calls);
  hog.look();
  printf("RESULT root_process_idle_connections value=%ld held opened=%ld refused_too_many=%ld "
         "ended_otherwise=%ld connect_failed=%ld\n",
         hog.quiet, idle, hog.refused, hog.other, hog.open_failed);
  printf("RESULT root_calls_beside_root_process value=%ld/%ld answered goal=all\n", root_answered, calls);
  printf("RESULT calls_beside_root_process value=%ld/%ld answered uid=%u goal=all\n", other_answered, calls,
         unsigned(kOtherUid));
  fflush(stdout);
}

// The highest VmRSS of pid, sampled every 20 ms for `seconds`.
long peak_rss_kb(pid_t pid, double seconds) {
  long peak = 0;
  const auto end = clock_type::now() + std::chrono::milliseconds(long(seconds * 1000));
  while (clock_type::now() < end) {
    peak = std::max(peak, status_kb(pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return peak;
}

// 256 connections of one uid that ask for a listing of 2.3 MB (14,336 pooled interfaces on the WAN
// setup double) and never read it: the daemon's memory while they hold it and once they go, and
// the calls of root beside.
void unread_listing_phase(const temp_dir &tmp) {
  constexpr int kPorts = 14336;  // a listing of about 2.3 MB on the double, as 1,024 real ports give
  const long holders = 256, calls = scaled(100);
  const std::string script = tmp / "listing_script.json";
  write_file(script, double_script({{"/bench-listing", kPorts}}));  // a path begins with /
  setup_double_in_place in_place(BENCH_SETUP_DOUBLE);
  wmd_daemon daemon({"VELTO_SETUP_SCRIPT=" + script}, tmp / "listing.out");
  const answer reloaded = exchange("Reload_monitor_iface", "{\"path\": \"/bench-listing\"}");
  int error = -1;
  if (!well_formed(make("Reload_monitor_iface", "", expect::json), reloaded) ||
      !json_reply(reloaded.payload, "Reload_monitor_iface", &error) || error != 0)
    fail("the reload of " + std::to_string(kPorts) + " interfaces failed");
  const request show = make("Show_monitor_iface", "", expect::json);
  const answer listing = exchange(show.bytes);
  if (!well_formed(show, listing)) fail("no listing of the pool");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // threads of the reload retire
  const long idle_kb = status_kb(daemon.pid(), "VmRSS");

  connection_holder hold(kIdleUid, holders, show.bytes, CBUS_MAX_CONNECTIONS_PER_PROCESS_DEFAULT);
  const long peak_kb = peak_rss_kb(daemon.pid(), 3.0);
  long root_listings = 0;
  const long listing_calls = std::max(1L, calls / 10);
  for (long i = 0; i < listing_calls; ++i) root_listings += well_formed(show, exchange(show.bytes)) ? 1 : 0;
  const long root_help = help_calls_as(0, calls);
  hold.look();
  hold.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const long after_kb = status_kb(daemon.pid(), "VmRSS");
  printf("RESULT unread_listing_rss value=%ldKiB idle=%ldKiB after_3s=%ldKiB listing=%zuB connections=%ld "
         "uid=%u goal=bounded,returned\n",
         peak_kb, idle_kb, after_kb, listing.payload.size(), holders, unsigned(kIdleUid));
  printf("RESULT unread_listing_connections value=%ld replying refused=%ld not_answered=%ld other=%ld "
         "connect_failed=%ld\n",
         hold.replying, hold.refused, hold.quiet, hold.other, hold.open_failed);
  printf("RESULT root_beside_unread_listings value=%ld/%ld listings %ld/%ld help goal=all\n", root_listings,
         listing_calls, root_help, calls);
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

// ---- 64 peers looping Reload_monitor_iface over 1,024 ports ----

constexpr int kStormPorts = 1024, kStormPeers = 64;
std::string storm_info;  // device information of kStormPorts WAN ports, all on lo

// Reads exactly n bytes; false when the writer ended first.
bool read_all(int fd, void *p, size_t n) {
  char *c = static_cast<char *>(p);
  while (n > 0) {
    const ssize_t got = read(fd, c, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    c += got, n -= size_t(got);
  }
  return true;
}

bool write_all(int fd, const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  while (n > 0) {
    const ssize_t put = write(fd, c, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    c += put, n -= size_t(put);
  }
  return true;
}

// Peers that each loop Reload_monitor_iface of storm_info until stopped or the service is gone:
// threads of this process, or a process each (as many runs of a command-line tool are).
class reload_storm {
 public:
  enum peer_kind { threads, processes };
  explicit reload_storm(int peers, peer_kind kind = threads) {
    if (kind == threads) {
      for (int i = 0; i < peers; ++i) threads_.emplace_back([this] { loop([this] { return !stop_; }); });
      return;
    }
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("pipe");
    fflush(stdout);
    for (int i = 0; i < peers; ++i) {
      int report[2];
      if (pipe2(report, O_CLOEXEC) != 0) fail("pipe");
      const pid_t pid = fork();
      if (pid < 0) fail("fork");
      if (pid == 0) {
        close(stop_pipe_[1]);
        close(report[0]);
        loop([this] {  // until the write end closes
          pollfd p{stop_pipe_[0], POLLIN, 0};
          return poll(&p, 1, 0) == 0;
        });
        const long counts[2] = {replies_, faults_};
        _exit(write_all(report[1], counts, sizeof counts) ? 0 : 1);
      }
      close(report[1]);
      children_.push_back({pid, report[0]});
    }
  }
  ~reload_storm() { stop(); }
  void stop() {
    stop_ = true;
    for (auto &t : threads_)
      if (t.joinable()) t.join();
    if (stop_pipe_[1] >= 0) close(stop_pipe_[1]);
    stop_pipe_[1] = -1;
    for (const peer &c : children_) {
      long counts[2] = {0, 0};
      if (read_all(c.report, counts, sizeof counts)) {
        replies_ += counts[0];
        faults_ += counts[1];
      } else {
        faults_++;  // a peer that did not report
      }
      close(c.report);
      int status;
      waitpid(c.pid, &status, 0);
    }
    children_.clear();
    if (stop_pipe_[0] >= 0) close(stop_pipe_[0]);
    stop_pipe_[0] = -1;
  }
  long replies() const { return replies_; }
  long faults() const { return faults_; }

 private:
  void loop(const std::function<bool()> &go_on) {
    const request reload = make("Reload_monitor_iface", "{\"path\": \"" + storm_info + "\"}",
                                expect::json);
    while (go_on()) {
      const answer a = exchange(reload.bytes);
      if (a.what == answer::no_connect) break;
      if (well_formed(reload, a)) replies_++;
      else if (!(a.what == answer::frame && a.kind == CBUS_RSP_SHUTDOWN)) faults_++;
    }
  }
  struct peer {
    pid_t pid;
    int report;
  };
  std::atomic<bool> stop_{false};
  std::atomic<long> replies_{0}, faults_{0};
  std::vector<std::thread> threads_;
  int stop_pipe_[2] = {-1, -1};
  std::vector<peer> children_;
};

// The daemon on the WAN setup library in a network namespace of its own (lo up, nothing else),
// with kStormPorts ports pooled, settled.
std::unique_ptr<child> start_storm_daemon(const temp_dir &tmp, const std::string &name) {
  if (storm_info.empty()) {
    storm_info = tmp / "storm_info.json";
    std::string ports;
    for (int i = 0; i < kStormPorts; ++i)
      ports += std::string(i ? ", " : "") + "\"wan" + std::to_string(i) +
               "\": {\"ifname\": \"lo\", \"role\": \"wan\", \"ip4_gw\": \"127.0.0.1\", \"isp_bw\": " +
               std::to_string(100000 + i) + "}";
    write_file(storm_info, "{\"ports\": {" + ports + "}}\n");
  }
  std::unique_ptr<child> d = start_daemon(
      tmp / name, {"/usr/bin/unshare", "--net", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
  int error = 1;
  const answer a = exchange("Reload_monitor_iface", "{\"path\": \"" + storm_info + "\"}");
  if (a.what != answer::frame || !json_reply(a.payload, "Reload_monitor_iface", &error) || error != 0)
    fail("the reload of " + std::to_string(kStormPorts) + " ports failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  return d;
}

// help round trips, one client: n calls, or fewer when `seconds` run out first; with pace_ms, a
// call begins every pace_ms at most (so that slow calls and fast ones sample the load alike).
std::vector<double> timed_help(int n, tally &t, double seconds = 1e9, int pace_ms = 0) {
  const request help = make("help", "", expect::general_help);
  std::vector<double> us;
  const auto t_start = clock_type::now();
  const auto t_end = t_start + std::chrono::duration<double>(seconds);
  for (int i = 0; i < n && clock_type::now() < t_end; ++i) {
    if (pace_ms > 0) std::this_thread::sleep_until(t_start + std::chrono::milliseconds(long(i) * pace_ms));
    const auto t0 = clock_type::now();
    const answer a = exchange(help.bytes);
    us.push_back(us_since(t0));
    t.add(help, a, false);
  }
  return us;
}

// timed_help from a child process, as another client of the daemon is: the bus shares its threads
// out by process, so calls from this one, whose threads may be the load, would measure something
// else. Its round trips, with the well-formed ones and the first fault counted into t.
std::vector<double> timed_help_elsewhere(int n, tally &t, double seconds = 1e9, int pace_ms = 0) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(pipe_fds[0]);
    tally mine;
    const std::vector<double> us = timed_help(n, mine, seconds, pace_ms);
    const long count = long(us.size()), ok = mine.ok, size = long(mine.first_bad.size());
    const bool sent = write_all(pipe_fds[1], &count, sizeof count) && write_all(pipe_fds[1], &ok, sizeof ok) &&
                      write_all(pipe_fds[1], &size, sizeof size) &&
                      write_all(pipe_fds[1], mine.first_bad.data(), size_t(size)) &&
                      write_all(pipe_fds[1], us.data(), us.size() * sizeof(double));
    _exit(sent ? 0 : 1);
  }
  close(pipe_fds[1]);
  long count = 0, ok = 0, size = 0;
  std::vector<double> us;
  std::string first_bad;
  bool got = read_all(pipe_fds[0], &count, sizeof count) && read_all(pipe_fds[0], &ok, sizeof ok) &&
             read_all(pipe_fds[0], &size, sizeof size) && count >= 0 && size >= 0 && size < (1 << 20);
  if (got) {
    first_bad.resize(size_t(size));
    us.resize(size_t(count));
    got = read_all(pipe_fds[0], first_bad.data(), first_bad.size()) &&
          read_all(pipe_fds[0], us.data(), us.size() * sizeof(double));
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the help client did not report");
  t.ok += ok;
  const std::lock_guard<std::mutex> hold(t.first_lck);
  if (t.first_bad.empty()) t.first_bad = first_bad;
  return us;
}

// help beside the storm, against help alone in the same daemon; the daemon's RSS and threads
// through the storm and 10 s after it, against its idle RSS.
void reload_storm_phase(const temp_dir &tmp, reload_storm::peer_kind kind) {
  constexpr int kCalls = 2000;
  const bool procs = kind == reload_storm::processes;
  const std::string tag = procs ? "_of_processes" : "";
  std::unique_ptr<child> d = start_storm_daemon(tmp, "storm" + tag + ".out");
  const footprint idle = measure(d->pid());
  tally t;
  const std::vector<double> alone = timed_help_elsewhere(kCalls, t);

  std::atomic<bool> sampling{true};
  long peak_rss = idle.rss_kb;
  int peak_threads = idle.threads;
  std::thread sampler([&] {
    while (sampling) {
      const footprint f = measure(d->pid());
      peak_rss = std::max(peak_rss, f.rss_kb);
      peak_threads = std::max(peak_threads, f.threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = clock_type::now();
  reload_storm storm(kStormPeers, kind);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // every peer in its loop
  // Paced, so that the storm lasts the same 20 s however fast help is, for the memory figures.
  const std::vector<double> beside = timed_help_elsewhere(kCalls, t, 20, 10);
  storm.stop();
  const double storm_s = us_since(t0) / 1e6;
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(10000));
  const footprint after = measure(d->pid());

  figure(("help_p99_beside_reload_storm" + tag).c_str(), p99(beside), p99(alone), "us", "value<=5000us", 0);
  printf("  help p50 %.0fus beside, %.0fus alone, max %.0fus beside, from a process of its own; %d calls beside (one per 10 ms, 20 s at "
         "most); %d peers (%s) looping Reload_monitor_iface over %d ports beside: %ld replies in "
         "%.1f s, %ld faults\n",
         median(beside), median(alone), *std::max_element(beside.begin(), beside.end()), int(beside.size()),
         kStormPeers, procs ? "a process each" : "threads of one process", kStormPorts, storm.replies(), storm_s, storm.faults());
  figure(("reload_storm_rss_peak" + tag).c_str(), double(peak_rss), double(idle.rss_kb), "KiB", "<=2.0", 0);
  figure(("reload_storm_rss_10s_after" + tag).c_str(), double(after.rss_kb), double(idle.rss_kb), "KiB", "<=1.1", 0);
  printf("RESULT reload_storm%s_threads value=%d idle=%d after=%d\n", tag.c_str(), peak_threads, idle.threads,
         after.threads);
  printf("RESULT reload_storm%s_help value=%ld/%zu well_formed goal=all\n", tag.c_str(), t.ok.load(),
         alone.size() + beside.size());
  t.print_first();
  const int status = d->stop(SIGTERM);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) printf("  the daemon ended with status %d\n", status);
  fflush(stdout);
}

// SIGTERM while the storm runs, against SIGTERM of the same pool idle; both from the signal to the
// reaped exit.
void sigterm_storm_phase(const temp_dir &tmp) {
  double idle_ms = 0;
  {
    std::unique_ptr<child> d = start_storm_daemon(tmp, "sigterm_idle.out");
    const auto t0 = clock_type::now();
    const int status = d->stop(SIGTERM);
    idle_ms = us_since(t0) / 1000;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) printf("  the idle daemon ended with status %d\n", status);
  }
  std::unique_ptr<child> d = start_storm_daemon(tmp, "sigterm_storm.out");
  reload_storm storm(kStormPeers);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long before = storm.replies();
  const auto t0 = clock_type::now();
  const int status = d->stop(SIGTERM);  // 30 s at most, then killed
  const double ms = us_since(t0) / 1000;
  storm.stop();
  figure("sigterm_during_reload_storm", ms, idle_ms, "ms", "value<=2000ms", 0);
  printf("RESULT sigterm_during_reload_storm value=%s status=%d replies_before=%ld replies_after=%ld faults=%ld "
         "goal=exit_0,no_fault\n",
         WIFEXITED(status) && WEXITSTATUS(status) == 0 && storm.faults() == 0 ? "pass" : "FAIL",
         status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, before, storm.replies() - before,
         storm.faults());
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
  // VELTO_BENCH_PHASES (words, comma separated) runs only those: base (the phases on one daemon),
  // unread_listing, sigterm, help_beside_reload, reload_storm, reload_storm_of_processes,
  // sigterm_storm, rglink_storm, probe_rate.
  const char *only = getenv("VELTO_BENCH_PHASES");
  const auto want = [only](const char *phase) {
    if (!only || !*only) return true;
    std::stringstream words(only);
    std::string word;
    while (std::getline(words, word, ','))
      if (word == phase) return true;
    return false;
  };
  temp_dir tmp;
  write_group_setting();
  if (want("base")) {
    std::unique_ptr<child> d = start_daemon(tmp / "velto_wmd.out");
    load_phase(d->pid());
    storm_phase(d->pid());
    half_frame_phase();
    fuzz_phase(d->pid());
    idle_uid_phase();
    process_hog_phase();
    const int status = d->stop(SIGTERM);
    printf("RESULT daemon_end value=%s status=%d goal=exit_0\n",
           WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "pass" : "FAIL",
           status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  if (want("unread_listing")) unread_listing_phase(tmp);
  remove_group_file();
  if (want("sigterm")) sigterm_phase(tmp);
  if (want("help_beside_reload")) help_beside_reload_phase();
  if (want("reload_storm")) reload_storm_phase(tmp, reload_storm::threads);
  if (want("reload_storm_of_processes")) reload_storm_phase(tmp, reload_storm::processes);
  if (want("sigterm_storm")) sigterm_storm_phase(tmp);
  if (want("rglink_storm")) rglink_storm_phase(tmp);
  if (want("probe_rate")) probe_rate_phase(tmp);
  print_load("end");
  return 0;
}
