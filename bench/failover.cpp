// How soon a client's flow leaves a dead WAN with the shipped failover hooks, in namespaces of its
// own (as root):   bench_failover [ROUNDS]   (default 8)
// This process is the appliance: WAN a (vb0, gateway 192.0.2.2) and WAN b (wb0, gateway
// 203.0.113.2), each gateway a namespace that holds the target 198.51.100.7 itself, and a LAN to a
// client namespace that pings the target every 10 ms. The WAN setup library monitors both WANs and
// runs the installed hooks (failover-wan-tables, failover-default-route). Each round nftables on
// the gateway that carries the flow drops everything from the appliance; the figure is the
// slowest round's time from the drop to the client's first reply after the gap, through the
// other WAN, against that round's bound: what the probe settings allow for the verdict (the next
// probe an interval away, down_count - 1 failure intervals, the timeout), one interval of the
// flow, and the hooks' own run time for that change (from their log lines).
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <velto/paths.h>
#include <veltosetup.h>

#include "stats.h"
#include "wan_ns.h"

namespace {

constexpr int kInterval = 100, kFailureInterval = 50, kTimeout = 100, kDownCount = 3;
constexpr int kFlowInterval = 10;
const std::string kTarget = "198.51.100.7";
const char *const kHooks[] = {"failover-wan-tables", "failover-default-route"};

// A network namespace held by a child that dies with the benchmark.
class held_ns {
 public:
  held_ns() {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl("/usr/bin/unshare", "unshare", "--net", "sleep", "infinity", static_cast<char *>(nullptr));
      _exit(127);
    }
    const std::string mine = ns_of(getpid());
    for (int i = 0; i < 500 && (ns_of(pid_).empty() || ns_of(pid_) == mine); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~held_ns() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  held_ns(const held_ns &) = delete;
  held_ns &operator=(const held_ns &) = delete;
  std::string enter() const { return "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net "; }
  int run(const std::string &command) const { return shell(enter() + "sh -c '" + command + "'"); }
  std::string out(const std::string &command) const {
    return shell_output(enter() + "sh -c '" + command + "'");
  }
  pid_t pid() const { return pid_; }

 private:
  static std::string ns_of(pid_t pid) {
    char buf[64] = {0};
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  pid_t pid_ = -1;
};

void must(bool ok, const std::string &what) {
  if (!ok) bench::wan_fail(what);
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <typename Pred>
bool poll(Pred pred, int ms = 1) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return false;
}

bool route_over_both() {
  return shell_output("ip -j route show default").find("\"nexthops\"") != std::string::npos;
}

// Echo requests to the target that a gateway answered.
long answered(const std::function<std::string(const std::string &)> &out) {
  const std::string t = out("nft list chain ip count in");
  const std::string key = "counter packets ";
  const std::size_t at = t.find(key);
  return at == std::string::npos ? -1 : std::stol(t.substr(at + key.size()));
}

struct reply {
  double ts;
  long seq;
};

// The client's replies: "[1700000000.123456] 64 bytes from ...: icmp_seq=N ...".
std::vector<reply> replies(const std::string &file) {
  std::vector<reply> out;
  std::ifstream in(file);
  static const std::regex line(R"(^\[(\d+\.\d+)\] \d+ bytes from .*icmp_seq=(\d+))");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) out.push_back({std::stod(m[1]), std::stol(m[2])});
  }
  return out;
}

// The first reply after t0 that follows a gap in the sequence: the flow back, through the other
// WAN. Negative while there is none.
double back_after(const std::vector<reply> &r, double t0) {
  for (std::size_t i = 1; i < r.size(); ++i)
    if (r[i].ts > t0 && r[i].seq > r[i - 1].seq + 1) return r[i].ts - t0;
  return -1;
}

// The run time the hooks logged for IFNAME's offline change, in the log from offset on.
double hook_ms(const std::string &log, std::size_t offset, const std::string &ifname) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream s;
  s << in.rdbuf();
  double total = 0;
  int seen = 0;
  const std::regex line("hook \\S+ \\(" + ifname + " offline\\): exit status 0 after (\\d+) ms");
  for (std::string l; std::getline(s, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) {
      total += std::stod(m[1]);
      ++seen;
    }
  }
  return seen == 2 ? total : -1;
}

std::size_t size_of(const std::string &file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 8;
  if (rounds < 1 || rounds > 100) bench::wan_fail("ROUNDS must be 1 to 100");
  bench::wan_ns ns;  // this process's namespaces, gateway a across vb0 - vb1
  held_ns gw_b, client;
  // The hooks' records in a /run of this benchmark's own.
  must(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "mount /run");
  const std::string pid_b = std::to_string(gw_b.pid()), pid_c = std::to_string(client.pid());
  must(shell("sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 "
                     "net.ipv4.conf.default.rp_filter=0 >/dev/null") == 0 &&
           shell("ip link add wb0 type veth peer name wb1 netns " + pid_b) == 0 &&
           shell("ip link add lb0 type veth peer name lc0 netns " + pid_c) == 0 &&
           shell("ip addr add 203.0.113.1/24 dev wb0 && ip link set wb0 up && "
                         "ip addr add 10.9.0.1/24 dev lb0 && ip link set lb0 up") == 0,
       "appliance links");
  must(ns.gw("ip addr add " + kTarget + "/32 dev lo && ip route add 10.9.0.0/24 via 192.0.2.1") == 0 &&
           gw_b.run("ip link set lo up && ip addr add " + kTarget + "/32 dev lo && ip addr add "
                    "203.0.113.2/24 dev wb1 && ip link set wb1 up && ip route add 10.9.0.0/24 via 203.0.113.1") == 0 &&
           client.run("ip link set lo up && ip addr add 10.9.0.2/24 dev lc0 && ip link set lc0 up && "
                      "ip route add default via 10.9.0.1") == 0,
       "gateways and client");
  const std::string count = ns.dir() + "/count.nft";
  std::ofstream(count) << "table ip count {\n chain in {\n  type filter hook input priority 0;\n"
                          "  ip daddr " << kTarget << " icmp type echo-request counter\n }\n}\n";
  must(ns.gw("nft -f " + count) == 0 && gw_b.run("nft -f " + count) == 0, "counters");

  const std::string hook_dir = VELTO_NETCONF_DIR "/wan.d";
  must(mkdir(hook_dir.c_str(), 0755) == 0 && chmod(hook_dir.c_str(), 0755) == 0, "hook folder");
  for (const char *h : kHooks)
    must(shell(std::string("install -m 0755 '") + VELTO_PATH("/usr/share/doc/velto-wan/examples/") +
                       h + "' '" + hook_dir + "/" + (h[9] == 'w' ? "50-" : "60-") + h + "'") == 0,
         std::string("installed hook ") + h);
  const std::string probe = "{\"interval_ms\": " + std::to_string(kInterval) +
                            ", \"failure_interval_ms\": " + std::to_string(kFailureInterval) +
                            ", \"timeout_ms\": " + std::to_string(kTimeout) +
                            ", \"down_count\": " + std::to_string(kDownCount) +
                            ", \"up_count\": 2, \"hold_down_ms\": 0, \"max_loss_pct\": 100}";
  bench::wan_ns::device_info(
      R"({"ports": {"wana": {"ifname": "vb0", "role": "wan", "ip4_gw": "192.0.2.2", "gateway_probe": )" + probe +
      R"(}, "wanb": {"ifname": "wb0", "role": "wan", "ip4_gw": "203.0.113.2", "gateway_probe": )" + probe + "}}}");
  const std::string log = ns.dir() + "/setup.log";
  reopen_setup_logger(log);
  std::vector<std::unique_ptr<WmObj>> objs;
  for (const auto &[dev, gw] : {std::pair<const char *, const char *>{"vb0", "192.0.2.2"}, {"wb0", "203.0.113.2"}}) {
    WmObj *raw = nullptr;
    must(Create_wm_obj(&raw, dev, gw, 0) == 0, "Create_wm_obj");
    objs.emplace_back(raw);
    must(raw->start() == 0, "start");
  }
  must(poll(route_over_both, 10), "no route over both WANs");

  const std::string flow = ns.dir() + "/flow";
  // A deadline, so that the flow ends by itself when a failure ends the benchmark before its kill.
  const std::string flow_cmd = client.enter() + "ping -D -n -w " + std::to_string(60 + 10 * rounds) + " -i " +
                               std::to_string(kFlowInterval / 1000.0) + " " + kTarget + " > " + flow +
                               " 2>&1 & echo $!";
  const std::string flow_pid = shell_output(flow_cmd);
  const std::string drop = ns.dir() + "/drop.nft";
  std::vector<double> ratios, values, bounds;
  const double verdict = kInterval + (kDownCount - 1) * kFailureInterval + kTimeout;
  for (int r = 0; r < rounds; ++r) {
    must(poll(route_over_both, 10), "never back over both WANs");
    // The WAN that carries the flow now.
    const std::function<std::string(const std::string &)> out_a = [&](const std::string &c) { return ns.gw_out(c); };
    const std::function<std::string(const std::string &)> out_b = [&](const std::string &c) { return gw_b.out(c); };
    const long a0 = answered(out_a), b0 = answered(out_b);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const bool on_a = answered(out_a) - a0 > answered(out_b) - b0;
    must(answered(on_a ? out_a : out_b) > (on_a ? a0 : b0), "the flow reaches no gateway");
    std::ofstream(drop, std::ios::trunc) << "table ip bench {\n chain pre {\n  type filter hook prerouting priority -300;\n"
                                         << "  iifname \"" << (on_a ? "vb1" : "wb1") << "\" drop\n }\n}\n";
    const std::size_t offset = size_of(log);
    const double t0 = now_s();
    must((on_a ? ns.gw("nft -f " + drop) : gw_b.run("nft -f " + drop)) == 0, "drop");
    double back = -1;
    must(poll([&] { return (back = back_after(replies(flow), t0)) > 0; }), "the flow never came back");
    double hooks = -1;
    must(poll([&] { return (hooks = hook_ms(log, offset, on_a ? "vb0" : "wb0")) >= 0; }), "no hook times logged");
    const double bound = verdict + kFlowInterval + hooks;
    values.push_back(back * 1000);
    bounds.push_back(bound);
    ratios.push_back(back * 1000 / bound);
    std::printf("  round %d: WAN %s dropped, flow back after %.1f ms (hooks %.0f ms)\n", r, on_a ? "a" : "b",
                back * 1000, hooks);
    must((on_a ? ns.gw("nft delete table ip bench") : gw_b.run("nft delete table ip bench")) == 0, "undrop");
  }
  shell("kill " + flow_pid);
  objs.clear();
  Stop_wan_hooks();
  reopen_setup_logger("");

  const std::size_t worst = static_cast<std::size_t>(std::max_element(ratios.begin(), ratios.end()) - ratios.begin());
  bench::figure("failover_flow", values[worst], bounds[worst], "ms", "<=1.2", 1);
  std::printf("  median %.1f ms over %zu rounds; bound %.0f ms of verdict (interval %d, %d x failure interval %d, "
              "timeout %d) + %d ms of flow + the hooks' time\n",
              bench::median(values), values.size(), verdict, kInterval, kDownCount - 1, kFailureInterval, kTimeout,
              kFlowInterval);
  return 0;
}
