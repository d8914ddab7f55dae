// The installed wanctl against the installed daemon. On the real WAN setup library the daemon runs
// in a network namespace of the test whose three WAN ports are veths to gateways in a second one:
// vt0 reaches its gateway and a second target but not a third, vt2's gateway does not exist, and
// vt4's drops every fourth echo request. On the library's double the state is only what the
// double gives, as on a library that keeps to its contract.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "test_json.h"
#include "test_netns.h"
#include "test_root.h"

namespace e2e {
namespace {

const std::string kWanctl = kRoot + "/usr/bin/wanctl";

// The fixed "-t 10" stands before the test's own arguments, so a case such as {"-t", "soon"} still
// reaches the option parser as a second -t. env is taken by value because the library path is
// appended to it, after the variables the test gave.
proc_result wanctl(const std::vector<std::string> &args, std::vector<env_var> env = {}) {
  std::vector<std::string> argv = {"wanctl", "-t", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back({"LD_LIBRARY_PATH", kLibDir});
  return run_program(kWanctl, argv, env);
}

// The cells of a table line: its columns are two blanks or more apart.
std::vector<std::string> cells(const std::string &line) {
  // The index -1 picks the text between the matches, and the pattern needs at least two blanks, so
  // a cell may hold single ones: "wan0  vt0  4 Mbit/s" gives "wan0", "vt0" and "4 Mbit/s". A line
  // that starts with a gap gets an empty first cell.
  std::vector<std::string> out;
  static const std::regex gap("  +");
  for (std::sregex_token_iterator it(line.begin(), line.end(), gap, -1), end; it != end; ++it) out.push_back(*it);
  return out;
}

// The table line of ifname, as cells; empty when there is none.
std::vector<std::string> row_of(const std::string &table, const std::string &ifname) {
  for (const std::string &line : split_lines(table)) {
    std::vector<std::string> c = cells(line);
    // IFNAME is the second column, and the size test keeps c[1] in range on blank lines and lines
    // of plain text. The first match wins, so on the output of a watcher that has redrawn several
    // times this is the oldest row, not the newest.
    if (c.size() > 1 && c[1] == ifname) return c;
  }
  // Callers that index the row check its size first, since an empty one has no cells to read.
  return {};
}

// A started daemon's views, one JSON line each, from a watcher's output.
std::vector<Json::Value> json_lines(const std::string &text) {
  // A view counts only when it starts with a brace at the first column, so other output is
  // skipped. This relies on each view being printed on a single line.
  std::vector<Json::Value> out;
  for (const std::string &line : split_lines(text))
    if (!line.empty() && line[0] == '{') out.push_back(parse_json(line));
  return out;
}

// The tests rewrite the port file under the staging root, so this fixture keeps its text from
// before the test and puts it back afterwards. It starts no daemon itself: daemon_ stays null
// until a derived fixture's start_daemon fills it.
class WanctlTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be asked
    // for here, or the set-up would go on without its base.
    if (HasFatalFailure()) return;
    saved_info_ = read_file(kInfoFile);
  }
  void TearDown() override {
    // The daemon's process object goes first, before the port file is put back and before the base
    // fixture clears up what is its own.
    daemon_.reset();
    std::ofstream(kInfoFile, std::ios::trunc) << saved_info_;
    DaemonTest::TearDown();
  }

  std::unique_ptr<process> daemon_;
  std::string saved_info_;
};

// On the real library, in the namespaces.
class WanctlReal : public WanctlTest {
 protected:
  // Builds the two namespaces and the three links between them. The even-numbered ends are the WAN
  // ports on the daemon's side, the odd-numbered ends are the gateways' side.
  void SetUp() override {
    WanctlTest::SetUp();
    if (HasFatalFailure()) return;
    near_ = std::make_unique<peer_ns>();
    far_ = std::make_unique<peer_ns>();
    ASSERT_TRUE(near_->ready() && far_->ready());
    const std::string n = std::to_string(near_->pid()), f = std::to_string(far_->pid());
    for (const char *pair : {"vt0 vt1", "vt2 vt3", "vt4 vt5"}) {
      // Both names of a pair are three characters long, which the substr calls depend on: "vt0
      // vt1" splits into substr(0, 3) = "vt0" and substr(4) = "vt1".
      const std::string p = pair;
      // Each end is created directly in its namespace, named by the pid of the process that holds
      // it, so no veth of the test shows up in the namespace the test itself runs in.
      ASSERT_EQ(quiet_shell("ip link add " + p.substr(0, 3) + " netns " + n + " type veth peer name " +
                            p.substr(4) + " netns " + f),
                0)
          << p;
    }
    ASSERT_EQ(near_->run("ip addr add 192.0.2.1/24 dev vt0 && ip link set vt0 up && "
                         "ip addr add 198.51.100.1/24 dev vt2 && ip link set vt2 up && "
                         "ip addr add 203.0.113.1/24 dev vt4 && ip link set vt4 up"),
              0);
    ASSERT_EQ(far_->run("ip addr add 192.0.2.2/24 dev vt1 && ip addr add 192.0.2.3/24 dev vt1 && "
                        "ip link set vt1 up && ip addr add 198.51.100.9/24 dev vt3 && ip link set vt3 up && "
                        "ip addr add 203.0.113.2/24 dev vt5 && ip link set vt5 up"),
              0);
  }
  void TearDown() override {
    // The daemon runs inside near_'s namespace, so it is let go before the namespaces are.
    daemon_.reset();
    near_.reset();
    far_.reset();
    WanctlTest::TearDown();
  }

  // probe is a list of JSON members without braces or a trailing comma, pasted into the
  // gateway_probe of each WAN port. Only vt0 names targets, so the other two are judged by their
  // gateway alone and show totals of one. vt4's limits of 10 and 60 percent lie on either side of
  // the 25 percent it is made to lose. vt9 has the role lan and must not turn up as monitored. The
  // tests write this before they start the daemon.
  void write_ports(const std::string &probe) {
    std::ofstream(kInfoFile, std::ios::trunc) << R"({"ports": {
        "wan0": {"ifname": "vt0", "role": "wan", "ip4_gw": "192.0.2.2", "isp_bw": 4000, "gateway_probe": {)" +
                                                     probe + R"(, "targets": ["192.0.2.2", "192.0.2.3", "192.0.2.9"]}},
        "wan1": {"ifname": "vt2", "role": "wan", "ip4_gw": "198.51.100.2", "isp_bw": 2000, "gateway_probe": {)" +
                                                     probe + R"(}},
        "wan2": {"ifname": "vt4", "role": "wan", "ip4_gw": "203.0.113.2", "isp_bw": 8000, "gateway_probe": {)" +
                                                     probe + R"(, "degraded_loss_pct": 10, "max_loss_pct": 60}},
        "lan0": {"ifname": "vt9", "role": "lan"}}})";
  }

  void start_daemon() {
    // The daemon joins near_'s network namespace, where the WAN ports are. The call returns once
    // the daemon serves, so a wanctl run straight afterwards does not meet a missing service. A
    // failed assertion here ends only this helper, not the test that called it.
    daemon_ = std::make_unique<process>(std::vector<std::string>{kWmd, "-f"}, real_env(), out_path("out"), dir_,
                                        enter_net_ns_of(near_->pid()));
    ASSERT_TRUE(wait_serving(daemon_->pid()));
  }

  // The state of each interface, as wanctl --json shows it.
  std::map<std::string, std::string> states() {
    // The whole result is kept in last_, both for settled(), which reads more out of the same
    // answer, and for the failure messages of the waits.
    last_ = wanctl({"--json"});
    std::map<std::string, std::string> out;
    const Json::Value doc = parse_json(last_.out);
    for (const Json::Value &w : doc["wans"]) out[w["ifname"].asString()] = w["state"].asString();
    return out;
  }

  // The states are want, and vt0's two answering targets both have round trips to show.
  bool settled(const std::map<std::string, std::string> &want) {
    // states() has to run first, because it refreshes last_. The figures below are then read from
    // the very answer whose states matched, not from a later one. A target without a round trip
    // yet has no number there, so isDouble() is false and the wait goes on.
    if (states() != want) return false;
    const Json::Value doc = parse_json(last_.out);
    for (const Json::Value &w : doc["wans"])
      if (w["ifname"] == "vt0")
        return w["targets_up"] == 2 && w["targets"][0]["rtt_avg_ms"].isDouble() &&
               w["targets"][1]["rtt_avg_ms"].isDouble();
    return false;
  }

  // near_ holds the WAN ports and the daemon, far_ the gateways' ends.
  std::unique_ptr<peer_ns> near_, far_;
  // The latest answer to states(), overwritten at each poll.
  proc_result last_;
};

// Short intervals keep the waits short. The window of 8 is a multiple of the 4 in the lossy rule:
// any 8 requests in a row then hold exactly 2 dropped ones, so the loss reads a steady 25 percent.
// A window of 6 would swing between 1 and 2 losses.
const std::string kFast = R"("interval_ms": 100, "timeout_ms": 200, "down_count": 3, "up_count": 2,
                             "hold_down_ms": 0, "window": 8)";

TEST_F(WanctlReal, StatusShowsAnOnlineAnOfflineADegradedAndATwoOfThreePort) {
  write_ports(kFast);
  const std::string lossy = out_path("lossy.nft");
  // numgen inc counts 0, 1, 2, 3, 0 and so on, so exactly one request in four is dropped, at even
  // spacing and not at random. Three in a row are never lost to this rule, so a down_count of 3 is
  // not reached and vt4 ends up degraded, not offline.
  std::ofstream(lossy) << "table ip lossy {\n chain in {\n  type filter hook input priority 0;\n"
                          "  iifname \"vt5\" icmp type echo-request numgen inc mod 4 == 0 drop\n }\n}\n";
  // The rule is in place before the daemon sends its first probe, so the window holds no loss-free
  // start. The command in the message runs only when the assertion fails, to repeat it and show
  // what nft printed.
  ASSERT_EQ(far_->run("nft -f " + lossy), 0) << far_->out("nft -f " + lossy);
  start_daemon();
  const std::map<std::string, std::string> want = {{"vt0", "online"}, {"vt2", "offline"}, {"vt4", "degraded"}};
  ASSERT_TRUE(wait_for([&] { return settled(want); })) << last_.out << last_.err;

  const proc_result all = wanctl({});
  std::cout << "$ wanctl\n" << all.out;
  EXPECT_EQ(all.status, 3) << all.err;  // one is offline
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(all.out.find('\033'), std::string::npos) << "colour on a pipe";
  const std::vector<std::string> lines = split_lines(all.out);
  ASSERT_EQ(lines.size(), 4u) << all.out;  // the header and one line per WAN: nothing unknown
  EXPECT_EQ(cells(lines[0]), (std::vector<std::string>{"PORT", "IFNAME", "STATE", "SINCE", "RTT", "JITTER", "LOSS",
                                                       "LINK", "SHAPING", "TARGETS"}));
  // since takes a clock time with an age in seconds or in minutes and seconds, such as "12:00:01
  // (5s)" or "12:00:01 (1m05s)". ms insists on a decimal part.
  const std::regex since(R"(\d\d:\d\d:\d\d \((\d+s|\d+m\d\ds)\))"), ms(R"(\d+\.\d+ ms)");
  const std::vector<std::string> vt0 = row_of(all.out, "vt0"), vt2 = row_of(all.out, "vt2"),
                                 vt4 = row_of(all.out, "vt4");
  // These sizes are asserted, not merely expected, because the lines below index the rows up to
  // cell 9.
  ASSERT_EQ(vt0.size(), 10u) << all.out;
  ASSERT_EQ(vt2.size(), 10u) << all.out;
  ASSERT_EQ(vt4.size(), 10u) << all.out;
  EXPECT_EQ(vt0[0], "wan0");
  EXPECT_EQ(vt0[2], "online");
  EXPECT_TRUE(std::regex_match(vt0[3], since)) << vt0[3];
  EXPECT_TRUE(std::regex_match(vt0[4], ms)) << vt0[4];
  EXPECT_TRUE(std::regex_match(vt0[5], ms)) << vt0[5];
  // The port's loss is 0 percent although its third target never answers: a silent target does not
  // enter the port's figure, it shows only under TARGETS.
  EXPECT_EQ(vt0[6], "0%");
  EXPECT_EQ(vt0[7], "up");
  EXPECT_EQ(vt0[8], "4 Mbit/s");
  EXPECT_EQ(vt0[9], "2/3 up");
  EXPECT_EQ(vt2[0], "wan1");
  EXPECT_EQ(vt2[2], "offline");
  EXPECT_EQ(vt2[4], "-");  // nothing answered
  EXPECT_EQ(vt2[6], "100%");
  EXPECT_EQ(vt2[8], "2 Mbit/s");
  EXPECT_EQ(vt2[9], "0/1 up");
  EXPECT_EQ(vt4[0], "wan2");
  EXPECT_EQ(vt4[2], "degraded");
  // Two of the eight probes in the window, 2 / 8 = 25 percent, between vt4's limits of 10 and 60.
  EXPECT_EQ(vt4[6], "25%");
  EXPECT_EQ(vt4[9], "1/1 up");

  // One interface: its own verdict decides.
  const proc_result one = wanctl({"status", "vt0"});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  ASSERT_EQ(split_lines(one.out).size(), 2u) << one.out;
  EXPECT_EQ(row_of(one.out, "vt0")[2], "online");
  // The exit status carries the verdict: 0 online, 3 offline, 5 degraded, 6 not monitored. Over
  // the whole table above, the offline port decided with 3, although a degraded one was there too.
  EXPECT_EQ(wanctl({"status", "vt4"}).status, 5);
  EXPECT_EQ(wanctl({"status", "vt2"}).status, 3);
  // vt9 is in the port file, but as a LAN port, so it is refused like a name that does not exist,
  // and nothing goes to standard output.
  const proc_result none = wanctl({"status", "vt9"});
  EXPECT_EQ(none.status, 6);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "wanctl: vt9: not a monitored WAN interface\n");

  // JSON for scripts.
  const proc_result j = wanctl({"status", "--json"});
  EXPECT_EQ(j.status, 3);
  const Json::Value doc = parse_json(j.out);
  // Keyed by interface, so that the checks do not depend on the order in which the ports are
  // listed.
  std::map<std::string, Json::Value> by_name;
  for (const Json::Value &w : doc["wans"]) by_name[w["ifname"].asString()] = w;
  ASSERT_EQ(by_name.size(), 3u) << j.out;
  const Json::Value &w0 = by_name["vt0"];
  EXPECT_EQ(w0["port"], "wan0");
  EXPECT_EQ(w0["gateway"], "192.0.2.2");
  EXPECT_EQ(w0["state"], "online");
  EXPECT_GE(w0["since_s"].asInt(), 0);
  EXPECT_TRUE(std::regex_match(w0["since_time"].asString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << w0["since_time"];
  for (const char *m : {"rtt_avg_ms", "rtt_min_ms", "rtt_max_ms", "rtt_stddev_ms", "jitter_ms"})
    EXPECT_TRUE(w0[m].isDouble() && w0[m].asDouble() > 0) << m << ": " << w0[m];
  EXPECT_EQ(w0["loss_pct"].asDouble(), 0.0);
  EXPECT_EQ(w0["link"], "up");
  // The isp_bw of 4000 from the port file, in kbit/s; the table shows the same rate as "4 Mbit/s".
  EXPECT_EQ(w0["shaping_rate_kbit"], 4000);
  EXPECT_EQ(w0["shaping_applied"], true);
  EXPECT_EQ(w0["targets_up"], 2);
  EXPECT_EQ(w0["targets_total"], 3);
  // No port sets this number. It is why vt0 counts as online with one of its three targets silent.
  EXPECT_EQ(w0["targets_needed"], 1);
  // Index 2 works because the targets keep the order they have in the port file.
  EXPECT_EQ(w0["targets"][2]["address"], "192.0.2.9");
  EXPECT_EQ(w0["targets"][2]["state"], "offline");
  EXPECT_GE(w0["state_changes"].asInt(), 1);
  EXPECT_EQ(w0["last_change"]["to"], "online");
  EXPECT_TRUE(w0["unknown"].isArray() && w0["unknown"].empty()) << w0["unknown"];
  EXPECT_TRUE(by_name["vt2"]["rtt_avg_ms"].isNull());
  EXPECT_EQ(by_name["vt2"]["loss_pct"].asDouble(), 100.0);
  EXPECT_EQ(by_name["vt4"]["loss_pct"].asDouble(), 25.0);
  EXPECT_EQ(doc["summary"], parse_json(R"({"online": 1, "degraded": 1, "offline": 1, "unknown": 0})"));

  // Colour on a terminal only, and not with NO_COLOR.
  const std::string tty = "script -qec '" + kWanctl + " status vt0' /dev/null";
  // script runs the command on a pseudo-terminal, so wanctl sees a terminal even though the test
  // reads the output through a pipe. 32 is the escape code for green and 0 resets it.
  const std::string coloured = shell_output("LD_LIBRARY_PATH=" + kLibDir + " TERM=xterm " + tty);
  EXPECT_NE(coloured.find("\033[32monline\033[0m"), std::string::npos) << coloured;
  const std::string no_color = shell_output("LD_LIBRARY_PATH=" + kLibDir + " TERM=xterm NO_COLOR=1 " + tty);
  // The word itself is looked for first: output that is empty because the command failed would
  // otherwise pass the check for missing escapes.
  EXPECT_NE(no_color.find("online"), std::string::npos) << no_color;
  EXPECT_EQ(no_color.find('\033'), std::string::npos) << no_color;

  // The daemon gone: its own status.
  daemon_->signal(SIGTERM);
  // Waiting for the exit makes sure that the next wanctl finds no daemon, not one that is still
  // closing down.
  EXPECT_EQ(daemon_->wait().code, 0);
  const proc_result gone = wanctl({});
  EXPECT_EQ(gone.status, 4);
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find("does not answer"), std::string::npos) << gone.err;
}

// What promtool would check, by the Prometheus project's own parser (python3-prometheus-client).
std::string parsed_metrics(const std::string &path) {
  // Prints one line per sample: type, name, labels sorted and joined by commas, value. A sample
  // without labels leaves two blanks in a row, as in "gauge velto_wmd_up  1.0", and values are
  // floats, so 1 reads 1.0. The script sits in single quotes for the shell and so may hold only
  // double quotes itself. With 2>&1 a parser error lands in the returned text, where the test
  // looks for "Traceback".
  return shell_output("/usr/bin/python3 -c '"
                      "import sys\n"
                      "from prometheus_client.parser import text_string_to_metric_families as p\n"
                      "for f in p(open(sys.argv[1]).read()):\n"
                      "  for s in f.samples:\n"
                      "    print(f.type, s.name, \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items())), s.value)\n"
                      "' " + path + " 2>&1");
}

TEST_F(WanctlReal, MetricsAreWrittenWholeForTheTextfileCollector) {
  write_ports(kFast);
  start_daemon();
  // No lossy rule is loaded in this test, so vt4 is plainly online here.
  const std::map<std::string, std::string> want = {{"vt0", "online"}, {"vt2", "offline"}, {"vt4", "online"}};
  ASSERT_TRUE(wait_for([&] { return settled(want); })) << last_.out;

  const std::string dir = out_path("textfile");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const proc_result r = wanctl({"metrics", "--textfile", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string parsed = parsed_metrics(dir + "/velto_wan.prom");
  std::cout << "$ wanctl metrics --textfile DIR; parsed:\n" << parsed;
  // The units differ from the table's: loss is a ratio, so 100 percent is 1.0, and the rate is in
  // bytes per second, 4000 kbit/s * 1000 / 8 = 500000. The state is a set of samples per port, 1
  // for the current state and 0 for another. The newline added to each line below keeps "1.0" from
  // matching the start of a longer number.
  for (const char *line : {
           "gauge velto_wmd_up  1.0",
           "gauge velto_wan_state ifname=vt0,port=wan0,state=online 1.0",
           "gauge velto_wan_state ifname=vt0,port=wan0,state=offline 0.0",
           "gauge velto_wan_state ifname=vt2,port=wan1,state=offline 1.0",
           "gauge velto_wan_loss_ratio ifname=vt0,port=wan0,target=192.0.2.9 1.0",
           "gauge velto_wan_loss_ratio ifname=vt2,port=wan1,target=198.51.100.2 1.0",
           "gauge velto_wan_targets_up ifname=vt0,port=wan0 2.0",
           "gauge velto_wan_shaping_rate_bytes_per_second ifname=vt0,port=wan0 500000.0",
           "gauge velto_wan_shaping_applied ifname=vt4,port=wan2 1.0",
           "gauge velto_wan_link_up ifname=vt2,port=wan1 1.0",
       })
    EXPECT_NE(parsed.find(std::string(line) + "\n"), std::string::npos) << line;
  // The counters' values depend on how long the daemon has run, so only the text before the value
  // is checked.
  EXPECT_NE(parsed.find("counter velto_wan_state_changes_total ifname=vt0,port=wan0 "), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("counter velto_wan_time_in_state_seconds_total ifname=vt0,port=wan0,state=online "),
            std::string::npos);
  // Round trips in seconds: an answered target's is under the probe timeout of 0.2 s.
  const std::regex rtt(R"(gauge velto_wan_rtt_seconds ifname=vt0,port=wan0,target=192\.0\.2\.2 ([0-9.e-]+)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(parsed, m, rtt)) << parsed;
  EXPECT_GT(std::stod(m[1]), 0);
  EXPECT_LT(std::stod(m[1]), 0.2);
  EXPECT_EQ(parsed.find("Traceback"), std::string::npos) << parsed;
  // The same text on standard output.
  const proc_result printed = wanctl({"metrics"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_NE(printed.out.find("# TYPE velto_wan_rtt_seconds gauge\n"), std::string::npos);

  // The daemon gone: the file says so rather than keeping the last figures.
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait().code, 0);
  // A failed query still rewrites the file. The comparison is of the whole text, so a single
  // sample left over from the earlier run would fail it.
  const proc_result gone = wanctl({"metrics", "--textfile", dir});
  EXPECT_EQ(gone.status, 4);
  EXPECT_EQ(read_file(dir + "/velto_wan.prom"),
            "# HELP velto_wmd_up Whether the WAN monitor daemon answered (1) or not (0).\n"
            "# TYPE velto_wmd_up gauge\nvelto_wmd_up 0\n");
}

// --watch redraws at the daemon's events: with a refresh every hour, only an event can bring the
// change to the screen while the test waits.
TEST_F(WanctlReal, WatchRedrawsAtTheDaemonsEvents) {
  write_ports(kFast);
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return states()["vt0"] == "online"; })) << last_.out;
  const std::string table = out_path("watch"), json = out_path("watch.json");
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + kLibDir};
  // The watchers write to files, which the test reads while they run. One draws the table for vt0
  // alone, the other prints JSON for all the ports.
  process watcher({kWanctl, "status", "--watch", "--interval", "3600", "vt0"}, env, table);
  process json_watcher({kWanctl, "status", "-w", "-j", "-i", "3600"}, env, json);
  // Both watchers must have shown their first view before the gateway goes quiet. A change made
  // earlier could already be in that first view, and the test would then prove nothing about
  // events.
  ASSERT_TRUE(wait_for([&] { return row_of(read_file(table), "vt0").size() == 10; })) << read_file(table);
  ASSERT_TRUE(wait_for([&] { return json_lines(read_file(json)).size() == 1; })) << read_file(json);
  EXPECT_NE(read_file(table).find("redrawn at each change"), std::string::npos) << read_file(table);

  // The gateway stops answering.
  const std::string quiet = out_path("quiet.nft");
  // The rule matches the interface and no address, so both of vt1's addresses fall silent
  // together. With one still answering, vt0 would have the one target it needs and stay online.
  std::ofstream(quiet) << "table ip quiet {\n chain in {\n  type filter hook input priority 0;\n"
                          "  iifname \"vt1\" icmp type echo-request drop\n }\n}\n";
  ASSERT_EQ(far_->run("nft -f " + quiet), 0) << far_->out("nft -f " + quiet);
  // The file keeps all the drawings one after another, so the row is overwritten on each match and
  // the newest one is left. row_of would go on returning the first, online one.
  auto last_row = [&] {
    std::vector<std::string> row;
    for (const std::string &line : split_lines(read_file(table)))
      if (cells(line).size() > 1 && cells(line)[1] == "vt0") row = cells(line);
    return row;
  };
  ASSERT_TRUE(wait_for([&] { return last_row().size() == 10 && last_row()[2] == "offline"; })) << read_file(table);
  std::cout << "$ wanctl status --watch vt0   (gateway made quiet)\n" << read_file(table);
  // Any view with vt0 offline will do, not just the last, since other changes may add views after
  // it.
  ASSERT_TRUE(wait_for([&] {
    const auto views = json_lines(read_file(json));
    for (const Json::Value &v : views)
      for (const Json::Value &w : v["wans"])
        if (w["ifname"] == "vt0" && w["state"] == "offline") return true;
    return false;
  })) << read_file(json);

  watcher.signal(SIGINT);
  const exit_info end = watcher.wait();
  // exited tells a normal end from death by the signal. The watchers catch SIGINT and SIGTERM
  // alike and leave with 0.
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  json_watcher.signal(SIGTERM);
  EXPECT_EQ(json_watcher.wait().code, 0);
}

const std::string kHistory = kRoot + "/var/lib/network/history/vt0.json";

class WanctlHistory : public WanctlReal {
 protected:
  void SetUp() override {
    WanctlReal::SetUp();
    // The file lies under the staging root and other tests run a daemon with a vt0 as well, so
    // what they left must go before a test counts changes.
    std::remove(kHistory.c_str());
    std::remove((kHistory + ".bad").c_str());
  }
  void stop_daemon() {
    // The daemon has exited before the file is read, so the test sees its final contents. Dropping
    // the process object leaves daemon_ free for the next start_daemon.
    daemon_->signal(SIGTERM);
    ASSERT_EQ(daemon_->wait().code, 0);
    daemon_.reset();
  }
  // The gateway of vt0 stops answering, then answers again.
  void flap() {
    // Expects vt0 online on entry and leaves it online, adding two changes to the history. Each
    // state is waited for before the next step; without that the silence could end before the
    // daemon has declared the port offline, and no change would be recorded.
    const std::string quiet = out_path("quiet.nft");
    std::ofstream(quiet) << "table ip quiet {\n chain in {\n  type filter hook input priority 0;\n"
                            "  iifname \"vt1\" icmp type echo-request drop\n }\n}\n";
    ASSERT_EQ(far_->run("nft -f " + quiet), 0);
    ASSERT_TRUE(wait_for([&] { return states()["vt0"] == "offline"; })) << last_.out;
    ASSERT_EQ(far_->run("nft delete table ip quiet"), 0);
    ASSERT_TRUE(wait_for([&] { return states()["vt0"] == "online"; })) << last_.out;
  }
  // "from>to" of each change wanctl history --json shows.
  std::vector<std::string> changes() {
    // This works with the daemon stopped too, as the restart test shows. It is also polled inside
    // wait_for, where a single nonzero exit fails the test for good, even if a later try succeeds.
    const proc_result r = wanctl({"history", "vt0", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Json::Value doc = parse_json(r.out);
    std::vector<std::string> out;
    for (const Json::Value &c : doc["changes"]) out.push_back(c["from"].asString() + ">" + c["to"].asString());
    return out;
  }
};

TEST_F(WanctlHistory, ChangesAndTheSeriesAreKeptAcrossARestartOfTheDaemon) {
  write_ports(kFast);
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return states()["vt0"] == "online"; })) << last_.out;
  flap();
  stop_daemon();
  // A daemon starts with no verdict, so its first change is from "unknown". flap() adds the other
  // two.
  const std::vector<std::string> before = {"unknown>online", "online>offline", "offline>online"};
  EXPECT_EQ(changes(), before);
  const Json::Value kept = json_object_in(kHistory);
  EXPECT_EQ(kept["ifname"], "vt0");
  ASSERT_GE(kept["series"].size(), 1u) << read_file(kHistory);
  EXPECT_TRUE(kept["series"][0][1].isNumeric()) << kept["series"][0];  // a round trip was measured

  // A new daemon goes on from what the last one left.
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return states()["vt0"] == "online"; })) << last_.out;
  flap();
  // The second daemon begins at "unknown" again and adds the same three changes, so six are
  // expected, with the first daemon's in front.
  std::vector<std::string> after = before;
  for (const char *c : {"unknown>online", "online>offline", "offline>online"}) after.push_back(c);
  ASSERT_TRUE(wait_for([&] { return changes() == after; })) << read_file(kHistory);

  // The terminal view: the changes, and sparklines in block characters or ASCII by the locale.
  const proc_result utf8 = wanctl({"history", "vt0"}, {{"LC_ALL", "C.UTF-8"}, {"COLUMNS", "60"}});
  std::cout << "$ wanctl history vt0\n" << utf8.out;
  EXPECT_EQ(utf8.status, 0) << utf8.err;
  const std::vector<std::string> lines = split_lines(utf8.out);
  ASSERT_GE(lines.size(), 10u) << utf8.out;
  EXPECT_EQ(lines[0], "TIME                 FROM      TO        REASON");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  online    offline   .+)")))
      << lines[2];
  std::string rtt_line, loss_line;
  for (const std::string &l : lines) {
    if (l.rfind("RTT   ", 0) == 0) rtt_line = l;
    if (l.rfind("LOSS  ", 0) == 0) loss_line = l;
  }
  // The blocks are alternatives and not a bracket class, because each is three bytes in UTF-8 and
  // std::regex works on single chars here. A class would match any one of those bytes on its own.
  EXPECT_TRUE(std::regex_search(rtt_line, std::regex("(▁|▂|▃|▄|▅|▆|▇|█)"))) << utf8.out;
  EXPECT_TRUE(std::regex_search(loss_line, std::regex("(▁|▂|▃|▄|▅|▆|▇|█)"))) << utf8.out;
  const proc_result ascii = wanctl({"history", "vt0"}, {{"LC_ALL", "C"}, {"COLUMNS", "60"}});
  EXPECT_EQ(ascii.status, 0);
  // The cast matters where char is signed: the bytes of a UTF-8 character would be negative there
  // and pass as less than 0x80.
  EXPECT_TRUE(std::all_of(ascii.out.begin(), ascii.out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << ascii.out;
  EXPECT_NE(ascii.out.find("\nRTT   "), std::string::npos) << ascii.out;
  const proc_result none = wanctl({"history", "vt9"});
  EXPECT_EQ(none.status, 6);
  EXPECT_NE(none.err.find("vt9: no history kept"), std::string::npos) << none.err;
}

// A file that is not JSON, or the history of another interface, is never read: it goes aside
// with one log line, and a new history begins.
TEST_F(WanctlHistory, ADamagedOrForeignFileIsSetAsideWithOneLogLine) {
  // Each pair is the text of the file and the reason the log must give for it: JSON cut off in the
  // middle, a sound history with another ifname, a change whose time is a string, and JSON that is
  // no object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"format\": \"velto-wan-history\", \"version\": 1, \"ifname\": \"vt0\", \"changes\": [", "not JSON"},
      {R"({"format": "velto-wan-history", "version": 1, "ifname": "vt9", "changes": [], "series": []})",
       "the history of another interface"},
      {R"({"format": "velto-wan-history", "version": 1, "ifname": "vt0", "changes": [{"time_ms": "soon"}], "series": []})",
       "a malformed change"},
      {R"([1, 2, 3])", "not a history file"},
  };
  write_ports(kFast);
  std::filesystem::create_directories(kRoot + "/var/lib/network/history");
  for (const auto &[text, why] : cases) {
    // Takes away the copy set aside in the previous round, so that the one compared below comes
    // from this case.
    std::remove((kHistory + ".bad").c_str());
    std::ofstream(kHistory, std::ios::trunc) << text;
    start_daemon();
    ASSERT_TRUE(wait_for([&] { return states()["vt0"] == "online"; })) << last_.out;
    // Exactly one change means that nothing was taken over from the file, and that the daemon went
    // on recording in a new one.
    ASSERT_TRUE(wait_for([&] { return changes() == std::vector<std::string>{"unknown>online"}; }))
        << read_file(kHistory);
    stop_daemon();
    EXPECT_EQ(read_file(kHistory + ".bad"), text) << why;
    const std::string line = "WARNING history vt0: " + kHistory + " set aside as " + kHistory + ".bad (" + why + ")";
    int seen = 0;
    // Adds 1 for each equal line, so the check fails on a repeated warning as well as on a missing
    // one.
    for (const std::string &l : log_lines()) seen += strip_real_prefix(l) == line;
    EXPECT_EQ(seen, 1) << line << "\n" << read_file(kLogFile);
    // The next case starts with no log of this one. The daemon has already been stopped here.
    std::remove(kLogFile.c_str());
  }
}

// The history folder is the daemon user's to write: a link in the place of a file is not read
// through but set aside like a foreign file, and the file it names stays as it was.
TEST_F(WanctlHistory, ALinkInThePlaceOfTheFileIsSetAsideNotFollowed) {
  const std::string victim = kRoot + "/var/lib/network/victim.json";
  // The linked file is a perfectly valid history of vt0, so only its being reached through a link
  // can rule it out. Had it been read, "online>offline" would stand before "unknown>online" in
  // changes().
  const std::string text = R"({"format": "velto-wan-history", "version": 1, "ifname": "vt0", "changes": )"
                           R"([{"time_ms": 1000, "from": "online", "to": "offline", "reason": "planted"}], "series": []})";
  write_ports(kFast);
  std::filesystem::create_directories(kRoot + "/var/lib/network/history");
  std::remove((kHistory + ".bad").c_str());
  std::remove(kHistory.c_str());
  std::ofstream(victim, std::ios::trunc) << text;
  std::filesystem::create_symlink(victim, kHistory);
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return states()["vt0"] == "online"; })) << last_.out;
  ASSERT_TRUE(wait_for([&] { return changes() == std::vector<std::string>{"unknown>online"}; }))
      << read_file(kHistory);
  stop_daemon();
  // is_symlink looks at the name itself and does not follow it, so this shows that the link was
  // moved as a link, not copied as the contents behind it.
  EXPECT_TRUE(std::filesystem::is_symlink(kHistory + ".bad"));
  EXPECT_FALSE(std::filesystem::is_symlink(kHistory));
  EXPECT_EQ(read_file(victim), text);
  const std::string line = "WARNING history vt0: " + kHistory + " set aside as " + kHistory +
                           ".bad (a symbolic link, not followed)";
  int seen = 0;
  for (const std::string &l : log_lines()) seen += strip_real_prefix(l) == line;
  EXPECT_EQ(seen, 1) << line << "\n" << read_file(kLogFile);
  std::remove((kHistory + ".bad").c_str());
  // SetUp clears the history file and its .bad copy but knows nothing of this one, so the test
  // removes it itself.
  std::remove(victim.c_str());
}

// A file already holding 50 changes and minutes older than a day: the oldest change goes with
// the next one, and no minute older than 24 hours stays.
TEST_F(WanctlHistory, TheHistoryStaysBounded) {
  // Minutes since the epoch, the unit of the series; the changes are in milliseconds, hence the
  // factor of 60000 below.
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr)) / 60;
  // The 50 changes start 3000 minutes, or 50 hours, ago. The series runs from now - 1700 to now -
  // 260, which is 1441 minutes, and 261 of them are 24 hours old or more.
  std::string changes, series;
  for (int i = 0; i < 50; ++i)
    changes += std::string(i ? "," : "") + "{\"time_ms\": " + std::to_string((now - 3000 + i) * 60000) +
               ", \"from\": \"online\", \"to\": \"offline\", \"reason\": \"old " + std::to_string(i) + "\"}";
  // As many minutes as a file holds at most, the older ones from before the last 24 hours.
  for (std::int64_t m = now - 1700; m < now - 1700 + 1441; ++m)
    series += std::string(m == now - 1700 ? "" : ",") + "[" + std::to_string(m) + ",1.5,0]";
  std::filesystem::create_directories(kRoot + "/var/lib/network/history");
  std::ofstream(kHistory) << R"({"format": "velto-wan-history", "version": 1, "ifname": "vt0", "changes": [)" + changes +
                                 R"(], "series": [)" + series + "]}";
  write_ports(kFast);
  start_daemon();
  ASSERT_TRUE(wait_for([&] { return states()["vt0"] == "online"; })) << last_.out;
  // All the planted changes end in "offline", so "online" in the last place shows that the
  // daemon's own change has been written. The size of 50 shows that another one made room for it.
  ASSERT_TRUE(wait_for([&] { return json_object_in(kHistory)["changes"].size() == 50 &&
                                    json_object_in(kHistory)["changes"][49]["to"] == "online"; }))
      << read_file(kHistory);
  const Json::Value kept = json_object_in(kHistory);
  // "old 1" is about 50 hours old and stays: changes are limited by their number, not by their
  // age.
  EXPECT_EQ(kept["changes"][0]["reason"], "old 1");  // "old 0" went
  ASSERT_GE(kept["series"].size(), 1u);
  EXPECT_GT(kept["series"][0][0].asInt64(), now - 1440) << kept["series"][0];
  // From now - 1439 to now - 260, 1180 planted minutes may stay, plus the few measured during the
  // test. That is well under the limit of 1241, while a series that was not trimmed would still
  // hold 1441.
  EXPECT_LT(kept["series"].size(), 1441u - 200);
  EXPECT_EQ(read_file(kHistory + ".bad"), "");  // nothing set aside
}

// On the WAN setup double, the state holds only what the double gives: no verdict, no figures.
class WanctlOnTheDouble : public WanctlTest {
 protected:
  void start_daemon(const std::string &objects) {
    // objects is raw JSON text added after the wan_info member, so it must be empty or begin with
    // a comma. No namespace is joined here, since the double supplies the state.
    daemon_ = std::make_unique<process>(
        std::vector<std::string>{kWmd, "-f"},
        double_env(R"("wan_info": {"map": {"p0": {"ifname": "wan0", "ip4_gw": "192.0.2.1", "isp_bw": 1000}}})" +
                   objects),
        out_path("out"), dir_);
    ASSERT_TRUE(wait_serving(daemon_->pid())) << read_file(out_path("out"));
  }
};

TEST_F(WanctlOnTheDouble, AStateWithoutFiguresShowsThemUnknownAndNeverFails) {
  start_daemon("");
  const proc_result r = wanctl({});
  std::cout << "$ wanctl   (WAN setup library double)\n" << r.out;
  // The same status as for a degraded port: without a verdict wanctl does not report success.
  EXPECT_EQ(r.status, 5) << r.err;  // no verdict
  EXPECT_EQ(r.err, "");
  // The whole output is compared, so the column widths count too: with no figures each column is
  // as wide as its heading or its longest cell.
  EXPECT_EQ(r.out,
            "PORT  IFNAME  STATE  SINCE  RTT  JITTER  LOSS  LINK  SHAPING  TARGETS\n"
            "-     wan0    -      -      -    -       -     -     -        -\n"
            "unknown (not in the daemon's state): STATE, SINCE, RTT, JITTER, LOSS, LINK, SHAPING, TARGETS\n");
  const proc_result j = wanctl({"-j", "status", "wan0"});
  EXPECT_EQ(j.status, 5);
  const Json::Value w = parse_json(j.out)["wans"][0];
  EXPECT_EQ(w["ifname"], "wan0");
  EXPECT_EQ(w["gateway"], "192.0.2.1");
  EXPECT_TRUE(w["state"].isNull());
  EXPECT_TRUE(w["rtt_avg_ms"].isNull());
  EXPECT_GE(w["unknown"].size(), 10u) << w["unknown"];
  // Metrics succeed once the daemon has answered. Figures that are not known are left out
  // altogether, not written as 0, which would read as a measurement.
  const proc_result m = wanctl({"metrics"});
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.out, "# HELP velto_wmd_up Whether the WAN monitor daemon answered (1) or not (0).\n"
                   "# TYPE velto_wmd_up gauge\nvelto_wmd_up 1\n");
}

TEST_F(WanctlOnTheDouble, MembersOfAnotherTypeAreUnknownToo) {
  // Each member is present but of a type wanctl cannot use, such as text for a time, a list for a
  // round trip or a number for the targets. Only gateway_state is usable.
  start_daemon(R"(, "objects": {"wan0": {"state": {"wan0": {"gateway_state": "online", "since": "long ago",
      "rtt_ms": [1], "loss_pct": "none", "carrier": "yes", "targets": 3, "shaping": "on", "last_change": 5}}}})");
  const proc_result r = wanctl({"status", "wan0"});
  EXPECT_EQ(r.status, 0) << r.err;  // online is all it says, and it is enough
  const std::vector<std::string> row = row_of(r.out, "wan0");
  EXPECT_EQ(row, (std::vector<std::string>{"-", "wan0", "online", "-", "-", "-", "-", "-", "-", "-"})) << r.out;
  // STATE is missing from this list because it is known, unlike in the test before.
  EXPECT_NE(r.out.find("unknown (not in the daemon's state): SINCE, RTT, JITTER, LOSS, LINK, SHAPING, TARGETS\n"),
            std::string::npos)
      << r.out;
}

// A bus library without subscriptions: --watch asks at each interval instead, and shows a change.
TEST_F(WanctlOnTheDouble, WatchPollsWhereTheBusHasNoEvents) {
  start_daemon("");
  const std::string out = out_path("watch");
  // The folder with the reduced library comes first in the path, so the loader finds it before the
  // real one of the same soname. The short interval keeps the wait for the next poll small.
  process watcher({kWanctl, "--watch", "--interval", "0.2"}, {"LD_LIBRARY_PATH=" CALLS_ONLY_DIR ":" + kLibDir}, out);
  ASSERT_TRUE(wait_for([&] { return row_of(read_file(out), "wan0").size() == 10; })) << read_file(out);
  EXPECT_NE(read_file(out).find("asked every 0.2 s (no events from the bus)"), std::string::npos) << read_file(out);
  // No event announces a deletion: only asking again shows it.
  EXPECT_EQ(ctlbus({"call", "VeltoWmd", "Del_monitor_iface", R"({"ifname":"wan0"})"}).status, 0);
  // With its only interface gone the table has no row left, so the change shows as this message,
  // and the watcher keeps running until the signal below.
  ASSERT_TRUE(wait_for([&] {
    return read_file(out).find("wanctl: no WAN interface is monitored") != std::string::npos;
  })) << read_file(out);
  watcher.signal(SIGINT);
  EXPECT_EQ(watcher.wait().code, 0);
}

TEST_F(WanctlTest, UsageErrorsAndTheDaemonAbsent) {
  struct usage_case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 stands for a mistake in the arguments and 4 for a daemon that does not answer. The
  // messages are compared whole, so rewording one in wanctl means changing it here.
  const std::vector<usage_case> cases = {
      {{"bogus"}, 2, "wanctl: unknown command bogus (see wanctl --help)\n"},
      {{"status", "a", "b"}, 2, "wanctl: status takes at most one IFNAME (see wanctl --help)\n"},
      {{"-x"}, 2, "wanctl: unknown option -x (see wanctl --help)\n"},
      {{"--nope"}, 2, "wanctl: unknown option --nope (see wanctl --help)\n"},
      {{"-i"}, 2, "wanctl: missing value of option -i (see wanctl --help)\n"},
      {{"-i", "0"}, 2, "wanctl: --interval takes a number of seconds over 0 (see wanctl --help)\n"},
      {{"-t", "soon"}, 2, "wanctl: --timeout takes a number of seconds (see wanctl --help)\n"},
      {{"metrics", "--json"}, 2, "wanctl: metrics takes neither --json nor --watch (see wanctl --help)\n"},
      {{"--textfile", "/tmp"}, 2, "wanctl: --textfile goes with metrics (see wanctl --help)\n"},
      // No daemon serves under the staging root here.
      {{}, 4, "wanctl: the WAN monitor daemon does not answer: no such service or cannot connect\n"},
      {{"status", "vt0", "--json"}, 4, "wanctl: the WAN monitor daemon does not answer: no such service or cannot connect\n"},
  };
  for (const usage_case &c : cases) {
    const proc_result r = wanctl(c.args);
    // The arguments joined into one string, to name the failing case, since all the cases share
    // the same lines.
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    // Nothing may reach standard output on an error, with --json neither, so that a script never
    // reads half an answer.
    EXPECT_EQ(r.out, "") << shown;
  }
  // Help goes to standard output with status 0 and needs no daemon, as none runs in this test.
  const proc_result help = wanctl({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: wanctl", 0), 0u) << help.out;
}

}  // namespace
}  // namespace e2e
