// The shipped failover hooks, run by the installed daemon on the real WAN setup library. The
// appliance's namespace holds WAN k (wak, 10.k.0.1/24) as a veth to gateway k's namespace (wgk,
// 10.k.0.2), and a LAN (lan0, 10.9.0.1/24) to a client namespace (10.9.0.2). Each gateway forwards,
// masquerades onto its uplink to a common "internet" namespace holding the target 198.51.100.7,
// drops what comes from the appliance with a source that is not its own customer's (as a provider
// does), and counts the packets it forwards to the target, which tells the WAN a ping took.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "test_json.h"
#include "test_netns.h"
#include "test_root.h"

namespace e2e {
namespace {

const std::string kHookDir = kRoot + "/etc/networkmanagement/wan.d";
const std::string kExamples = kRoot + "/usr/share/doc/velto-wan/examples";
const std::string kTarget = "198.51.100.7";
constexpr int kRulePref = 10000;

// The table the per-WAN hook derives from a port's name when it has no "route_table".
int derived_table(const std::string &port) {
  unsigned h = 0;
  for (unsigned char c : port) h = (h * 31 + c) % 50000;
  return 10000 + static_cast<int>(h);
}

struct wan_port {
  std::string members;  // extra members of its port object, e.g. "weight": 3
  int weight;           // the nexthop weight the route must carry
  int table;            // the routing table the rule must name
};

// A nexthop of the default route as "dev via gateway weight w".
std::string hop(int k, int weight) {
  return "wa" + std::to_string(k) + " via 10." + std::to_string(k) + ".0.2 weight " +
         std::to_string(weight);
}

class Failover : public DaemonTest {
 protected:
  void make(const std::vector<wan_port> &wans, const std::string &shell = "") {
    wans_ = wans;
    saved_info_ = read_file(kInfoFile);
    app_ = std::make_unique<peer_ns>();
    client_ = std::make_unique<peer_ns>();
    inet_ = std::make_unique<peer_ns>();
    ASSERT_TRUE(app_->ready() && client_->ready() && inet_->ready());
    ASSERT_EQ(app_->run("sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 "
                        "net.ipv4.conf.default.rp_filter=0"),
              0);
    link(*app_, "lan0", *client_, "c0");
    ASSERT_EQ(app_->run("ip addr add 10.9.0.1/24 dev lan0 && ip link set lan0 up"), 0);
    ASSERT_EQ(client_->run("ip addr add 10.9.0.2/24 dev c0 && ip link set c0 up && "
                           "ip route add default via 10.9.0.1"),
              0);
    ASSERT_EQ(inet_->run("ip addr add " + kTarget + "/32 dev lo"), 0);
    std::string ports;
    for (std::size_t i = 0; i < wans.size(); ++i) {
      const std::string k = std::to_string(i + 1);
      gws_.push_back(std::make_unique<peer_ns>());
      peer_ns &gw = *gws_.back();
      ASSERT_TRUE(gw.ready());
      link(*app_, "wa" + k, gw, "wg" + k);
      link(gw, "up" + k, *inet_, "in" + k);
      ASSERT_EQ(app_->run("ip addr add 10." + k + ".0.1/24 dev wa" + k + " && ip link set wa" + k + " up"), 0);
      ASSERT_EQ(gw.run("sysctl -qw net.ipv4.ip_forward=1 && ip addr add 10." + k + ".0.2/24 dev wg" + k +
                       " && ip link set wg" + k + " up && ip addr add 10.100." + k + ".1/24 dev up" + k +
                       " && ip link set up" + k + " up && ip route add 10.9.0.0/24 via 10." + k + ".0.1 && "
                       "ip route add default via 10.100." + k + ".2"),
                0);
      ASSERT_EQ(inet_->run("ip addr add 10.100." + k + ".2/24 dev in" + k + " && ip link set in" + k +
                           " up && ip route add 10." + k + ".0.0/24 via 10.100." + k + ".1"),
                0);
      nft(gw, "gw", "table ip gw {\n chain filtering {\n  type filter hook prerouting priority -300;\n"
                    "  iifname \"wg" + k + "\" ip saddr != { 10." + k + ".0.0/24, 10.9.0.0/24 } drop\n }\n"
                    " chain counting {\n  type filter hook forward priority 0;\n"
                    "  ip daddr " + kTarget + " counter\n  ip saddr 10." + k + ".0.1 counter\n }\n"
                    " chain masq {\n  type nat hook postrouting priority 100;\n"
                    "  oifname \"up" + k + "\" masquerade\n }\n}\n");
      ports += std::string(i ? ", " : "") + "\"wan" + k + "\": {\"ifname\": \"wa" + k +
               "\", \"role\": \"wan\", \"ip4_gw\": \"10." + k + ".0.2\", \"gateway_probe\": " +
               kProbe + (wans[i].members.empty() ? "" : ", " + wans[i].members) + "}";
    }
    std::ofstream(kInfoFile, std::ios::trunc) << "{\"ports\": {" << ports << "}}";
    install_hooks(shell);
    start_daemon();
  }
  void TearDown() override {
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(kHookDir, ec);
    gws_.clear();
    app_.reset();
    client_.reset();
    inet_.reset();
    if (!saved_info_.empty()) std::ofstream(kInfoFile, std::ios::trunc) << saved_info_;
    DaemonTest::TearDown();
  }

  static void link(const peer_ns &a, const std::string &an, const peer_ns &b, const std::string &bn) {
    ASSERT_EQ(quiet_shell("ip link add " + an + " netns " + std::to_string(a.pid()) +
                          " type veth peer name " + bn + " netns " + std::to_string(b.pid())),
              0);
  }
  void nft(const peer_ns &ns, const std::string &name, const std::string &rules) {
    const std::string file = out_path(name + std::to_string(ns.pid()) + ".nft");
    std::ofstream(file) << rules;
    ASSERT_EQ(ns.run("nft -f " + file), 0) << ns.out("nft -f " + file);
  }

  // The hooks as an operator enables them: links to the installed examples. With a shell named,
  // copies whose first line runs that shell instead.
  void install_hooks(const std::string &shell) {
    std::error_code ec;
    std::filesystem::remove_all(kHookDir, ec);
    ASSERT_EQ(mkdir(kHookDir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(kHookDir.c_str(), 0755), 0);
    for (const char *name : {"failover-wan-tables", "failover-default-route"}) {
      const std::string from = kExamples + "/" + name;
      const std::string to = kHookDir + "/" + (name[9] == 'w' ? "50-" : "60-") + name;
      ASSERT_EQ(access(from.c_str(), X_OK), 0) << from;
      if (shell.empty()) {
        std::filesystem::create_symlink(from, to);
        continue;
      }
      std::string body = read_file(from);
      ASSERT_EQ(body.rfind("#!/bin/sh\n", 0), 0u);
      write_file(to, "#!" + shell + "\n" + body.substr(body.find('\n') + 1));
      ASSERT_EQ(chmod(to.c_str(), 0755), 0);
    }
  }

  // The daemon in the appliance's namespace, with a /run of its own so that the hooks' records
  // belong to this test.
  void start_daemon() {
    const auto enter = enter_net_ns_of(app_->pid());
    daemon_ = std::make_unique<process>(std::vector<std::string>{kWmd, "-f"}, real_env(),
                                        out_path("out"), dir_, [enter] {
                                          enter();
                                          if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
                                            _exit(123);
                                        });
    ASSERT_TRUE(wait_serving(daemon_->pid())) << read_file(out_path("out"));
  }

  // The main default route as a set of nexthops; a route of one nexthop shows no weight, which is
  // then taken as the one its port asks for.
  std::set<std::string> default_route() const {
    std::set<std::string> hops;
    const Json::Value routes = parse_json(app_->out("ip -j route show default"));
    for (const Json::Value &r : routes) {
      if (r.isMember("nexthops")) {
        for (const Json::Value &h : r["nexthops"])
          hops.insert(h["dev"].asString() + " via " + h["gateway"].asString() + " weight " +
                      std::to_string(h["weight"].asInt()));
      } else if (r.isMember("gateway")) {
        const std::string dev = r["dev"].asString();
        const int k = std::stoi(dev.substr(2));
        hops.insert(dev + " via " + r["gateway"].asString() + " weight " +
                    std::to_string(wans_[k - 1].weight));
      }
    }
    return hops;
  }
  std::set<std::string> route_over(const std::vector<int> &up) const {
    std::set<std::string> hops;
    for (int k : up) hops.insert(hop(k, wans_[k - 1].weight));
    return hops;
  }
  void expect_route(const std::vector<int> &up) {
    const auto want = route_over(up);
    EXPECT_TRUE(wait_for([&] { return default_route() == want; }))
        << app_->out("ip route show default") << daemon_log();
  }

  // Each WAN's table holds its default route, and one rule sends its own address there.
  void expect_tables() {
    const Json::Value rules = parse_json(app_->out("ip -j rule"));
    for (std::size_t i = 0; i < wans_.size(); ++i) {
      const std::string k = std::to_string(i + 1);
      const std::string table = std::to_string(wans_[i].table);
      SCOPED_TRACE("wan" + k);
      const Json::Value routes = parse_json(app_->out("ip -j route show table " + table + " default"));
      ASSERT_EQ(routes.size(), 1u) << app_->out("ip route show table " + table) << daemon_log();
      EXPECT_EQ(routes[0]["gateway"], "10." + k + ".0.2");
      EXPECT_EQ(routes[0]["dev"], "wa" + k);
      int matching = 0, naming_table = 0;
      for (const Json::Value &r : rules) {
        if (r["table"].asString() != table) continue;
        ++naming_table;
        matching += r["src"] == "10." + k + ".0.1" && r["priority"] == kRulePref;
      }
      EXPECT_EQ(matching, 1) << app_->out("ip rule");
      EXPECT_EQ(naming_table, 1) << app_->out("ip rule");
    }
  }

  // Packets that gateway k forwarded that match ("daddr" the target: the client's requests;
  // "saddr" its WAN's address: the appliance's replies).
  long forwarded(int k, const std::string &match) const {
    const std::string t = gws_[k - 1]->out("nft list chain ip gw counting");
    const std::string key = "ip " + match + " counter packets ";
    const std::size_t at = t.find(key);
    return at == std::string::npos ? -1 : std::stol(t.substr(at + key.size()));
  }
  // Pings the target from the client, 3 requests, and gives the WANs whose gateway carried them;
  // empty when the target did not answer.
  std::set<int> ping_through() const {
    std::vector<long> before;
    for (std::size_t k = 1; k <= gws_.size(); ++k) before.push_back(forwarded(int(k), "daddr " + kTarget));
    if (client_->run("ping -n -q -c 3 -i 0.2 -W 2 " + kTarget) != 0) return {};
    std::set<int> used;
    for (std::size_t k = 1; k <= gws_.size(); ++k)
      if (forwarded(int(k), "daddr " + kTarget) > before[k - 1]) used.insert(int(k));
    return used;
  }
  // The flow goes through one of these WANs, none other.
  void expect_flow_through(const std::set<int> &allowed) {
    std::set<int> used;
    // The route may be right a moment before a client's first packet finds the neighbour.
    ASSERT_TRUE(wait_for([&] {
      used = ping_through();
      return !used.empty();
    })) << client_->out("ping -n -c 1 -W 2 " + kTarget) << app_->out("ip route; nft list ruleset")
        << gws_[0]->out("ip route; nft list ruleset") << daemon_log();
    EXPECT_EQ(used.size(), 1u);
    for (int k : used) EXPECT_TRUE(allowed.count(k)) << "through wan" << k;
  }

  // Gateway k stops forwarding and answering (as one that died), or comes back.
  void gateway_dead(int k, bool dead) {
    const std::string ks = std::to_string(k);
    if (dead)
      nft(*gws_[k - 1], "dead", "table ip dead {\n chain pre {\n  type filter hook prerouting priority -400;\n"
                                "  iifname \"wg" + ks + "\" drop\n }\n}\n");
    else
      ASSERT_EQ(gws_[k - 1]->run("nft delete table ip dead"), 0);
  }
  // Only the probes to gateway k go unanswered: it still forwards.
  void probes_unanswered(int k, bool yes) {
    const std::string ks = std::to_string(k);
    if (yes)
      nft(*gws_[k - 1], "deaf", "table ip deaf {\n chain in {\n  type filter hook input priority 0;\n"
                                "  icmp type echo-request drop\n }\n}\n");
    else
      ASSERT_EQ(gws_[k - 1]->run("nft delete table ip deaf"), 0);
  }
  // The appliance's port k loses its carrier: the gateway's end of the link goes down.
  void carrier(int k, bool on) {
    const std::string ks = std::to_string(k);
    ASSERT_EQ(gws_[k - 1]->run("ip link set wg" + ks + (on ? " up" : " down")), 0);
  }

  std::string daemon_log() const { return "\n--- daemon log:\n" + read_file(kLogFile); }
  bool logged(const std::string &text) const { return read_file(kLogFile).find(text) != std::string::npos; }

  static constexpr const char *kProbe =
      R"({"interval_ms": 100, "timeout_ms": 300, "down_count": 3, "up_count": 2, "hold_down_ms": 0})";

  std::vector<wan_port> wans_;
  std::unique_ptr<peer_ns> app_, client_, inet_;
  std::vector<std::unique_ptr<peer_ns>> gws_;
  std::unique_ptr<process> daemon_;
  std::string saved_info_;
};

// Two WANs through every kind of loss, with the hooks linked from the package's examples as an
// operator does, or copied to run under another shell.
class TwoWans : public Failover, public testing::WithParamInterface<std::string> {};

TEST_P(TwoWans, RouteAndFlowFollowTheVerdicts) {
  const std::string shell = GetParam();
  const std::string program = shell.substr(0, shell.find(' '));
  if (!shell.empty() && access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not installed";
  make({{R"("weight": 3, "route_table": 101)", 3, 101}, {"", 1, derived_table("wan2")}}, shell);
  if (HasFatalFailure()) return;
  expect_route({1, 2});
  expect_tables();
  expect_flow_through({1, 2});

  // A gateway that dies leaves the route, and the flow takes the other WAN; back, it rejoins.
  gateway_dead(1, true);
  expect_route({2});
  expect_flow_through({2});
  gateway_dead(1, false);
  expect_route({1, 2});
  gateway_dead(2, true);
  expect_route({1});
  expect_flow_through({1});
  gateway_dead(2, false);
  expect_route({1, 2});

  // Carrier loss on the appliance's port.
  carrier(2, false);
  expect_route({1});
  expect_flow_through({1});
  carrier(2, true);
  expect_route({1, 2});
  expect_flow_through({1, 2});

  // All down: the last route stays rather than none; all back: both again.
  gateway_dead(1, true);
  expect_route({2});
  gateway_dead(2, true);
  EXPECT_TRUE(wait_for([&] { return logged("no WAN up (wa2 offline): the default route is left as it is"); }))
      << daemon_log();
  EXPECT_EQ(default_route(), route_over({2}));
  gateway_dead(1, false);
  expect_route({1});
  gateway_dead(2, false);
  expect_route({1, 2});
  expect_flow_through({1, 2});
  // After all these events still one rule per WAN.
  expect_tables();
}

INSTANTIATE_TEST_SUITE_P(Shells, TwoWans, testing::Values("", "/usr/bin/busybox sh", "/usr/bin/dash"),
                         [](const testing::TestParamInfo<std::string> &p) {
                           return p.param.empty() ? std::string("linked")
                                                  : p.param.find("busybox") != std::string::npos
                                                        ? std::string("busybox")
                                                        : std::string("dash");
                         });

// Three WANs: the weights and tables of the device information (an out of range weight is 1, a
// port without a table gets the derived one), each gateway dropped in turn, and a WAN whose
// gateway is offline still answering connections to its own address by its own link.
TEST_F(Failover, ThreeWansWeightsTablesAndRepliesByTheirOwnWan) {
  make({{R"("weight": 2)", 2, derived_table("wan1")},
        {R"("route_table": 7)", 1, 7},
        {R"("weight": 300, "route_table": 254)", 1, derived_table("wan3")}});
  if (HasFatalFailure()) return;
  expect_route({1, 2, 3});
  expect_tables();
  expect_flow_through({1, 2, 3});
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("gateway " + std::to_string(k) + " dropped");
    std::vector<int> others;
    for (int o = 1; o <= 3; ++o)
      if (o != k) others.push_back(o);
    gateway_dead(k, true);
    expect_route(others);
    expect_flow_through({others[0], others[1]});
    gateway_dead(k, false);
    expect_route({1, 2, 3});
  }

  // WAN 3's gateway stops answering probes but forwards: offline, out of the default route, yet
  // a connection from the internet to its address is answered through it.
  probes_unanswered(3, true);
  expect_route({1, 2});
  for (int k = 1; k <= 3; ++k) {
    const std::string addr = "10." + std::to_string(k) + ".0.1";
    const long before = forwarded(k, "saddr " + addr);
    EXPECT_EQ(inet_->run("ping -n -q -c 3 -i 0.2 -W 2 " + addr), 0)
        << addr << "\n" << app_->out("ip rule; ip route show table all | grep -v local");
    EXPECT_GE(forwarded(k, "saddr " + addr), before + 3) << addr;
  }
  probes_unanswered(3, false);
  expect_route({1, 2, 3});
  expect_tables();
}

// The default-route hook run straight, many at once as the runner runs hooks of different
// interfaces, in an appliance namespace of its own: each interface's events in order, the
// interfaces side by side, in an order drawn from a fixed seed. Whatever the interleaving, the
// route ends as the last states say; with flock and, where the system has none, the mkdir lock;
// under dash and busybox.
struct burst_case {
  const char *name;
  const char *shell;
  bool flock;
};

class Burst : public testing::TestWithParam<burst_case> {
 protected:
  void SetUp() override {
    const std::string program = std::string(GetParam().shell).substr(0, std::string(GetParam().shell).find(' '));
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " not installed";
    ASSERT_TRUE(app_.ready());
    // Without flock, PATH holds only what the hook needs besides it.
    path_ = "/usr/sbin:/usr/bin:/sbin:/bin";
    if (!GetParam().flock) {
      path_ = tmp_ / "bin";
      ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
      for (const char *tool : {"/usr/sbin/ip", "/usr/bin/mv", "/usr/bin/mkdir", "/usr/bin/rmdir", "/usr/bin/sleep"})
        std::filesystem::create_symlink(tool, path_ + "/" + std::filesystem::path(tool).filename().string());
    }
    for (int k = 1; k <= kWans; ++k) {
      const std::string ks = std::to_string(k);
      ASSERT_EQ(app_.run("ip link add wa" + ks + " type veth peer name wg" + ks + " && ip addr add 10." + ks +
                         ".0.1/24 dev wa" + ks + " && ip link set wa" + ks + " up && ip link set wg" + ks + " up"),
                0);
    }
  }

  // One hook run, as the runner would start it.
  std::string run_line(int k, const std::string &action) const {
    const std::string ks = std::to_string(k);
    return "env -i PATH=" + path_ + " ACTION=" + action + " IFNAME=wa" + ks + " GATEWAY=10." + ks +
           ".0.2 PORT=wan" + ks + " WEIGHT=" + ks + " REASON=burst " + GetParam().shell + " " + kExamples +
           "/failover-default-route >> " + tmp_ / "out" + " 2>&1";
  }

  static constexpr int kWans = 8;
  peer_ns app_;
  temp_dir tmp_;
  std::string path_;
};

TEST_P(Burst, EndsInTheRouteOfTheLastStates) {
  std::mt19937 draw(34);
  const char *actions[] = {"online", "offline", "degraded"};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string driver = "set -u\nmount -t tmpfs tmpfs /run || exit 90\n";
    std::vector<int> up;
    for (int k = 1; k <= kWans; ++k) {
      std::string last;
      driver += "(\n";
      const int events = 3 + static_cast<int>(draw() % 5);
      for (int e = 0; e < events; ++e) {
        last = actions[draw() % 3];
        if (k == 1 && e == events - 1) last = "online";  // one WAN up at the end
        driver += run_line(k, last) + "\n";
      }
      driver += ") &\n";
      if (last != "offline") up.push_back(k);
    }
    driver += "wait\n";
    // Rounds build on what the last one left: a fresh /run each, so the records start empty and
    // only this round's states count; the route of the round before is replaced.
    write_file(tmp_ / "driver", driver);
    ASSERT_EQ(app_.run("unshare -m sh " + tmp_ / "driver"), 0) << read_file(tmp_ / "out");
    std::set<std::string> want, got;
    for (int k : up) want.insert(hop(k, up.size() == 1 ? -1 : k));
    const Json::Value routes = parse_json(app_.out("ip -j route show default"));
    for (const Json::Value &r : routes) {
      for (const Json::Value &h : r["nexthops"])
        got.insert(h["dev"].asString() + " via " + h["gateway"].asString() + " weight " +
                   std::to_string(h["weight"].asInt()));
      if (r.isMember("gateway"))
        got.insert(r["dev"].asString() + " via " + r["gateway"].asString() + " weight -1");
    }
    EXPECT_EQ(got, want) << app_.out("ip route show default") << read_file(tmp_ / "out");
  }
}

INSTANTIATE_TEST_SUITE_P(Locks, Burst,
                         testing::Values(burst_case{"dash_flock", "/usr/bin/dash", true},
                                         burst_case{"dash_mkdir", "/usr/bin/dash", false},
                                         burst_case{"busybox_flock", "/usr/bin/busybox sh", true},
                                         burst_case{"busybox_mkdir", "/usr/bin/busybox sh", false}),
                         [](const testing::TestParamInfo<burst_case> &p) { return std::string(p.param.name); });

// The per-WAN hook run straight through a WAN's life: each step one run (the records kept in a
// /run of the driver's own between steps), then the rules and the table as they must be.
TEST(FailoverTables, FollowTheWansLifeWithOneRuleAtATime) {
  peer_ns app;
  ASSERT_TRUE(app.ready());
  temp_dir tmp;
  ASSERT_EQ(app.run("ip link add wa1 type veth peer name wg1 && ip addr add 10.1.0.1/24 dev wa1 && "
                    "ip link set wa1 up && ip link set wg1 up"),
            0);
  struct step {
    const char *what;
    const char *before;  // shell run first, in the appliance's namespace
    const char *env;     // the hook's environment beside PATH and IFNAME=wa1
    const char *rule_from;  // the one rule to table 41 expected, "" for none
    bool route;             // table 41 holds the default route
  };
  const step steps[] = {
      {"online", "", "ACTION=online GATEWAY=10.1.0.2 TABLE=41", "10.1.0.1", true},
      {"online again", "", "ACTION=online GATEWAY=10.1.0.2 TABLE=41", "10.1.0.1", true},
      {"degraded", "", "ACTION=degraded GATEWAY=10.1.0.2 TABLE=41", "10.1.0.1", true},
      {"new address", "ip addr flush dev wa1 && ip addr add 10.1.0.9/24 dev wa1",
       "ACTION=online GATEWAY=10.1.0.2 TABLE=41", "10.1.0.9", true},
      {"offline keeps", "", "ACTION=offline GATEWAY=10.1.0.2 TABLE=41 REASON=x", "10.1.0.9", true},
      {"interface absent", "", "ACTION=offline GATEWAY=10.1.0.2 TABLE=41 REASON=interface\\ absent", "", false},
  };
  const std::string run_dir = tmp / "run";
  ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
  for (const step &st : steps) {
    SCOPED_TRACE(st.what);
    if (*st.before) {
      ASSERT_EQ(app.run(st.before), 0);
    }
    write_file(tmp / "driver", "set -u\nmount --bind " + run_dir + " /run || exit 90\n"
                               "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin IFNAME=wa1 PORT=wan1 " + st.env +
                               " /bin/sh " + kExamples + "/failover-wan-tables\n");
    const std::string out = app.out("unshare -m sh " + tmp / "driver");
    const Json::Value rules = parse_json(app.out("ip -j rule"));
    std::vector<std::string> to_table;
    for (const Json::Value &r : rules)
      if (r["table"] == "41") to_table.push_back(r["src"].asString() + "/" + std::to_string(r["priority"].asInt()));
    EXPECT_EQ(to_table, *st.rule_from ? std::vector<std::string>{std::string(st.rule_from) + "/10000"}
                                      : std::vector<std::string>{})
        << out;
    const std::string table = app.out("ip route show table 41");
    EXPECT_EQ(table.find("default via 10.1.0.2 dev wa1") != std::string::npos, st.route) << table << out;
    if (st.route) {
      EXPECT_NE(table.find("10.1.0.0/24 dev wa1"), std::string::npos) << table;
    }
  }
}

// Either hook may be linked alone, so each carries the lock; both must take the same one.
TEST(FailoverLock, BothHooksTakeTheSameLock) {
  std::vector<std::string> bodies;
  for (const char *name : {"failover-default-route", "failover-wan-tables"}) {
    const std::string text = read_file(kExamples + "/" + name);
    const std::size_t from = text.find("\ntake_lock() {\n"), to = text.find("\n}\n", from);
    ASSERT_NE(from, std::string::npos) << name;
    ASSERT_NE(to, std::string::npos) << name;
    bodies.push_back(text.substr(from, to - from));
    EXPECT_NE(text.find("\nstate_dir=/run/network/failover\nlock_wait=8 "), std::string::npos) << name;
  }
  EXPECT_EQ(bodies[0], bodies[1]);
}

// Hooks of four interfaces at once: an `ip` before the real one holds each route change for
// 0.3 s and notes its begin and end, so that without the lock the changes would overlap.
class LockedChanges : public testing::TestWithParam<bool> {};  // flock, else the mkdir lock

TEST_P(LockedChanges, NeverInterleave) {
  peer_ns app;
  ASSERT_TRUE(app.ready());
  temp_dir tmp;
  const std::string bin = tmp / "bin", notes = tmp / "notes";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  write_file(bin + "/ip", "#!/bin/sh\n"
                          "if [ \"$1 $2\" = \"route replace\" ]; then\n"
                          "  echo begin >>" + notes + "; /usr/bin/sleep 0.3; /usr/sbin/ip \"$@\"; rc=$?\n"
                          "  echo end >>" + notes + "; exit $rc\n"
                          "fi\n"
                          "exec /usr/sbin/ip \"$@\"\n");
  ASSERT_EQ(chmod((bin + "/ip").c_str(), 0755), 0);
  std::string path = bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
  if (!GetParam()) {  // only what the hook needs besides flock
    path = bin;
    for (const char *tool : {"/usr/bin/mv", "/usr/bin/mkdir", "/usr/bin/rmdir", "/usr/bin/sleep"})
      std::filesystem::create_symlink(tool, bin + "/" + std::filesystem::path(tool).filename().string());
  }
  std::string driver = "set -u\nmount -t tmpfs tmpfs /run || exit 90\n";
  for (int k = 1; k <= 4; ++k) {
    const std::string ks = std::to_string(k);
    ASSERT_EQ(app.run("ip link add wa" + ks + " type veth peer name wg" + ks + " && ip addr add 10." + ks +
                      ".0.1/24 dev wa" + ks + " && ip link set wa" + ks + " up && ip link set wg" + ks + " up"),
              0);
    driver += "env -i PATH=" + path + " ACTION=online IFNAME=wa" + ks + " GATEWAY=10." + ks +
              ".0.2 WEIGHT=1 /usr/bin/dash " + kExamples + "/failover-default-route >>" + tmp / "out" +
              " 2>&1 &\n";
  }
  driver += "wait\n";
  write_file(tmp / "driver", driver);
  ASSERT_EQ(app.run("unshare -m sh " + tmp / "driver"), 0) << read_file(tmp / "out");
  std::string want;
  for (int k = 0; k < 4; ++k) want += "begin\nend\n";
  EXPECT_EQ(read_file(notes), want) << read_file(tmp / "out");
  EXPECT_EQ(parse_json(app.out("ip -j route show default"))[0]["nexthops"].size(), 4u)
      << app.out("ip route show default");
}

INSTANTIATE_TEST_SUITE_P(Locks, LockedChanges, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &p) { return p.param ? "flock" : "mkdir"; });

// A mkdir lock left by a hook that was killed holding it is taken over after the bounded wait.
TEST(FailoverLock, AStaleMkdirLockIsTakenOver) {
  peer_ns app;
  ASSERT_TRUE(app.ready());
  temp_dir tmp;
  const std::string bin = tmp / "bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  for (const char *tool : {"/usr/sbin/ip", "/usr/bin/mv", "/usr/bin/mkdir", "/usr/bin/rmdir", "/usr/bin/sleep"})
    std::filesystem::create_symlink(tool, bin + "/" + std::filesystem::path(tool).filename().string());
  ASSERT_EQ(app.run("ip link add wa1 type veth peer name wg1 && ip addr add 10.1.0.1/24 dev wa1 && "
                    "ip link set wa1 up && ip link set wg1 up"),
            0);
  write_file(tmp / "driver", "set -u\nmount -t tmpfs tmpfs /run || exit 90\n"
                             "mkdir -p /run/network/failover/lock.d\n"
                             "env -i PATH=" + bin + " ACTION=online IFNAME=wa1 GATEWAY=10.1.0.2 WEIGHT=1 "
                             "/bin/sh " + kExamples + "/failover-default-route\n"
                             "echo \"status $?\"\n"
                             "[ -d /run/network/failover/lock.d ] && echo left || echo released\n");
  const std::string out = app.out("unshare -m sh " + tmp / "driver");
  EXPECT_NE(out.find("lock /run/network/failover/lock.d held over 8 s, taken over"), std::string::npos) << out;
  EXPECT_NE(out.find("status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("released"), std::string::npos) << out;
  EXPECT_EQ(parse_json(app.out("ip -j route show default")),
            parse_json(R"([{"dst":"default","gateway":"10.1.0.2","dev":"wa1","flags":[]}])"));
}

}  // namespace
}  // namespace e2e
