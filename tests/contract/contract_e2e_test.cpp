// The installed daemon, lanctl and sbctl on libraries that offer only their contract, all bound at
// load time (LD_BIND_NOW): every command answered, start-up with the features the libraries lack
// reported off, and shutdown in order; the utilities' every operation reaching its library call.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <velto/paths.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "replies.h"
#include "test_cases.h"
#include "test_root.h"

namespace e2e {
namespace {

// The build supplies these macros as string literals. The two directories end up in
// LD_LIBRARY_PATH, while kSetup names one library that SetUp passes to set_setup_lib_aside.
const std::string kBusDir = CONTRACT_BUS_DIR;
const std::string kSetup = CONTRACT_SETUP_LIB;
const std::string kLinkcfgDir = CONTRACT_LINKCFG_DIR;

// What the daemon says at start-up about the features that these libraries lack.
const std::vector<std::string> kFeaturesOff = {
    "DEBUG events off: the bus library has no cbus_publish and the WAN setup library has no "
    "set_wm_change_receiver",
    "DEBUG readiness once serving off: the bus library has no cbus_set_serving_cb",
    "DEBUG hook stop at shutdown off: the WAN setup library has no Stop_wan_hooks",
    "DEBUG regional-link test stop at shutdown off: the WAN setup library has no "
    "Stop_rglink_ping_tests",
    "DEBUG device information reasons off: the WAN setup library has no get_wan_info_error",
    "DEBUG shared log lock off: the WAN setup library has no setup_log_write",
    "DEBUG condition walks off: the WAN setup library has no wm_condition_walk_begin and the WAN "
    "setup library has no wm_condition_walk_end",
};

// Both ports use lo, so the tests need no real network card. Only wan0 has the role "wan", so
// start-up creates one object with bandwidth 2000. Link 500 is the one regional link listed, which
// is why a ping test for 500 starts and one for 501 fails.
const char kDeviceInfo[] =
    R"({"ports": {"wan0": {"ifname": "lo", "role": "wan", "ip4_gw": "127.0.0.1", "isp_bw": 2000},
                  "lan0": {"ifname": "lo", "role": "lan"}},
        "rglinks": {"500": {"target": "127.0.0.1"}}})";

// One request over the contract bus's own protocol: the reply text, or nullopt for none.
std::optional<std::string> bus_call(const std::string &socket_path, const std::string &command,
                                    const std::string &body) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays terminated; a
  // longer path is cut.
  strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  // A daemon that never answers makes read fail after this time, which leaves n negative and turns
  // into nullopt below. The bound holds for each read, not for the whole reply.
  timeval bound{kWaitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string request = command;
  // The zero byte separates command from body and is added as a char, because appending the
  // literal "\0" as a C string would add nothing.
  request += '\0';
  request += body;
  // MSG_NOSIGNAL turns a peer that has already closed into a failed send; without it SIGPIPE would
  // end the whole test program. A partial send counts as a failure too.
  const bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size());
  // No length is sent, so closing the writing side is what marks the end of the request. The
  // reading side stays open for the reply.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n = 0;
  while (sent && (n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  // A reply starts with the byte 'R', which is cut off here. "R" alone therefore gives an empty
  // string, a valid answer that differs from nullopt.
  if (!sent || n < 0 || reply.empty() || reply[0] != 'R') return std::nullopt;
  return reply.substr(1);
}

// Removes the varying prefix from each log line so that tests can compare whole lines exactly.
std::vector<std::string> stripped_log() {
  std::vector<std::string> lines = log_lines();
  for (std::string &line : lines) line = strip_real_prefix(line);
  return lines;
}

// Index of the first equal line, or -1 when there is none. Tests compare two indexes to check
// order, so they must rule out -1 first.
long position(const std::vector<std::string> &lines, const std::string &line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
}

// Runs the daemon on the contract libraries, in the fixture's own directory, with the setup
// library's journal switched on. The tests start the daemon themselves, since SetUp only prepares
// the files it reads.
class ContractOnly : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before files are touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // The daemon reads this file during start-up, so it must be in place before a test starts the
    // process.
    std::ofstream(kInfoFile, std::ios::trunc) << kDeviceInfo;
    set_setup_lib_aside(kSetup);
  }

  // The loader searches the directories from left to right, so the contract bus wins over a
  // library of the same name in kLibDir. With LD_BIND_NOW an unresolved function stops the program
  // at load instead of at its first call.
  std::vector<std::string> env() const {
    return {"LD_LIBRARY_PATH=" + kBusDir + ":" + kLibDir, "LD_BIND_NOW=1",
            "CONTRACT_BUS_DIR=" + dir_, "CONTRACT_SETUP_JOURNAL=" + journal_path_};
  }
  // The directory is the one env() passes as CONTRACT_BUS_DIR; change the two together, or the
  // tests will look for the socket in the wrong place.
  std::string socket_path() const { return dir_ + "/VeltoWmd"; }

  std::optional<std::string> call(const std::string &command, const std::string &body = "") {
    return bus_call(socket_path(), command, body);
  }
  // ASSERT macros cannot be used in a function that returns a value, so a lost reply is recorded
  // with EXPECT and a null JSON value is returned. The caller's comparison then usually fails as
  // well.
  Json::Value call_json(const std::string &command, const std::string &body = "") {
    const std::optional<std::string> reply = call(command, body);
    EXPECT_TRUE(reply.has_value()) << command << " " << body << ": no reply";
    return reply ? parse_json(*reply) : Json::Value();
  }

  // Waits until "help" is answered, while `daemon` (when given) runs.
  bool serving(pid_t daemon) {
    bool up = false;
    wait_for([&] {
      // Ending the wait as soon as the daemon has died saves the rest of the time limit; up is
      // still false, so the caller sees the failure.
      if (daemon > 0 && has_ended(daemon)) return true;
      // Each attempt that gets through also leaves a "command: help" line in the daemon's log,
      // which BySignalInOrder has to filter out.
      up = call("help").has_value();
      return up;
    });
    return up;
  }
};

// One daemon takes all the requests, and each step builds on the state left by the earlier ones.
// The bandwidth of lo goes from 2000 at start-up to 1000 after it is deleted and added again, and
// to 5000 after the reset. Moving a request can therefore change the replies expected further
// down.
TEST_F(ContractOnly, EveryCommandIsAnswered) {
  process daemon({kWmd, "-f"}, env(), out_path("out"), dir_);
  ASSERT_TRUE(serving(daemon.pid())) << read_file(out_path("out"));

  EXPECT_EQ(call("help"), golden_help("general"));
  // Method names are matched with their case: "Setup_debug" has a help text, while "setup_debug"
  // gets a reply with no text. An unknown command such as "Reboot" gets the general help.
  EXPECT_EQ(call("help", R"({"method":"Setup_debug"})"), golden_help("Setup_debug"));
  EXPECT_EQ(call("help", R"({"method":"setup_debug"})"), "");
  EXPECT_EQ(call("Reboot"), golden_help("general"));

  // The start-up reload pooled lo, the one WAN port.
  const Json::Value all = call_json("Show_monitor_iface");
  EXPECT_EQ(all["data"]["IFACE"].getMemberNames(), std::vector<std::string>{"lo"});
  EXPECT_EQ(all["data"]["IFACE"]["lo"]["bandwidth"], 2000);
  // Refused at first because start-up already pooled lo. The same request succeeds further down,
  // once lo has been deleted.
  const std::string add_lo = R"({"ifname":"lo","gateway":"127.0.0.1","bandwidth":"1000"})";
  EXPECT_EQ(call_json("Add_monitor_iface", add_lo),
            reply_doc("Add_monitor_iface", "Duplicate IFNAME.", -3006));
  EXPECT_EQ(call_json("Add_monitor_iface"), reply_doc("Add_monitor_iface", "IO Read failed.", -3024));
  EXPECT_EQ(call_json("Del_monitor_iface", "not json"),
            reply_doc("Del_monitor_iface", "Json parse failed.", -3019));
  EXPECT_EQ(call_json("Del_monitor_iface", R"({"ifname":"lo"})"),
            reply_doc("Del_monitor_iface", "Success.", 0));
  // The first deletion emptied the pool, so repeating it must report an unknown interface rather
  // than succeed twice.
  EXPECT_EQ(call_json("Del_monitor_iface", R"({"ifname":"lo"})"),
            reply_doc("Del_monitor_iface", "Can't find iface.", -3005));
  EXPECT_EQ(call_json("Add_monitor_iface", add_lo), reply_doc("Add_monitor_iface", "Success.", 0));
  // The library's Create_wm_obj accepts this name, but start() finds no such interface and returns
  // -2, which reaches the client as the error.
  EXPECT_EQ(call_json("Add_monitor_iface",
                      R"({"ifname":"nosuch0","gateway":"127.0.0.1","bandwidth":"10"})"),
            reply_doc("Add_monitor_iface", "Failed", -2));
  // 1000 comes from the request that added lo again; 2000 would mean that the values of the device
  // information file were still in use.
  const Json::Value one = call_json("Show_monitor_iface", R"({"ifname":"lo"})");
  EXPECT_EQ(one["data"]["IFACE"]["lo"]["bandwidth"], 1000);
  EXPECT_EQ(one["error"], 0);

  EXPECT_EQ(call_json("Reload_monitor_iface", R"({"path":")" + kInfoFile + "\"}"),
            reply_doc("Reload_monitor_iface", "Success.", 0));
  // For a file that does not exist the library returns -2, yet the client gets the daemon's own
  // code -3001. Start and test failures, by contrast, pass the library's code through.
  EXPECT_EQ(call_json("Reload_monitor_iface", R"({"path":"/nonexistent/device_info.json"})"),
            reply_doc("Reload_monitor_iface", "Reload monitor iface failed.", -3001));
  // This command accepts an empty body, unlike Add_monitor_iface, which answers -3024 to one.
  EXPECT_EQ(call_json("Reload_monitor_iface"), reply_doc("Reload_monitor_iface", "Success.", 0));
  EXPECT_EQ(call_json("Reload_condition"), reply_doc("Reload_condition", "Success.", 0));
  EXPECT_EQ(call_json("Reset_iface_bandwidth", R"({"ifname":"lo","bandwidth":"5000"})"),
            reply_doc("Reset_iface_bandwidth", "Success.", 0));
  // 200000000 is above the library's maximum of 100000000, so reset_bandwidth returns -1 before it
  // stores anything. The next check shows that the 5000 set before is still there.
  EXPECT_EQ(call_json("Reset_iface_bandwidth", R"({"ifname":"lo","bandwidth":"200000000"})"),
            reply_doc("Reset_iface_bandwidth", "Failed", -1));
  EXPECT_EQ(call_json("Show_monitor_iface")["data"]["IFACE"]["lo"]["bandwidth"], 5000);
  EXPECT_EQ(call_json("Setup_debug", R"({"debug":"1"})"), reply_doc("Setup_debug", "Success", 0));
  // The level was sent as the string "1" and must come back as the number 1, so this also covers
  // the conversion.
  EXPECT_EQ(call_json("Show_monitor_iface")["data"]["IFACE"]["lo"]["debug"], 1);
  // Nothing stops this test before shutdown, so it is still running when the next request asks for
  // it again and gets -3.
  EXPECT_EQ(call_json("Nexthop_Ping_Test"), reply_doc("Nexthop_Ping_Test", "Success.", 0));
  // The library's code for a test that already runs reaches the client unchanged.
  EXPECT_EQ(call_json("Nexthop_Ping_Test"), reply_doc("Nexthop_Ping_Test", "Failed", -3));
  EXPECT_EQ(call_json("Rglink_Ping_Test", R"({"rglink":"500"})"),
            reply_doc("Rglink_Ping_Test", "Success.", 0));
  EXPECT_EQ(call_json("Rglink_Ping_Test", R"({"rglink":"501"})"),
            reply_doc("Rglink_Ping_Test", "Failed", -2));
  // Without a body there is no link to look up, and the daemon answers with its own code instead
  // of a library result.
  EXPECT_EQ(call_json("Rglink_Ping_Test"), reply_doc("Rglink_Ping_Test", "No input data.", -3003));

  daemon.signal(SIGTERM);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(stripped_log().back(), "DEBUG ===== Velto_WMD STOP =====");
  // The help text asked for is printed too, before the ERROR lines of the failed commands.
  const std::string printed = "velto_wmd entered foreground mode.\n" + golden_help("Setup_debug") + "\n";
  EXPECT_EQ(read_file(out_path("out")).substr(0, printed.size()), printed);
}

// ContractOnly is not a parameterised fixture, so the parameter interface is mixed in beside it.
// The parameter is the signal number to send.
class ContractShutdown : public ContractOnly, public ::testing::WithParamInterface<int> {};

// The whole log of a run, and the library calls of its shutdown in order.
TEST_P(ContractShutdown, BySignalInOrder) {
  const int signo = GetParam();
  process daemon({kWmd, "-f"}, env(), out_path("out"), dir_);
  ASSERT_TRUE(serving(daemon.pid())) << read_file(out_path("out"));
  daemon.signal(signo);
  const exit_info end = daemon.wait();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);

  std::vector<std::string> lines;
  // serving() may ask for help several times, depending on how fast the daemon starts. Dropping
  // those lines makes the rest of the log the same on each run, so it can be compared whole.
  for (const std::string &line : stripped_log())
    if (line != "DEBUG command: help") lines.push_back(line);
  std::vector<std::string> expected = {
      "DEBUG ===== Velto_WMD START =====",
      "DEBUG PID: " + std::to_string(daemon.pid()),
      "DEBUG Enter velto_wmd::47::reload_monitor_iface",
      "DEBUG Exit velto_wmd::77::reload_monitor_iface: 0",
  };
  // The features are reported after the start-up reload and before the bus starts, in the order of
  // kFeaturesOff.
  expected.insert(expected.end(), kFeaturesOff.begin(), kFeaturesOff.end());
  // The line that names the signal depends on the parameter, so it is built inside the loop. It
  // belongs between "ctlbus start." and "onSignal done."; for SIGTERM it reads "WARNING onSignal:
  // 15".
  for (const char *line : {"DEBUG ctlbus start.", "", "WARNING onSignal done.", "DEBUG ctlbus freeing.",
                           "DEBUG ctlbus free done.", "DEBUG ===== Velto_WMD STOP ====="})
    expected.push_back(*line != '\0' ? line : "WARNING onSignal: " + std::to_string(signo));
  EXPECT_EQ(lines, expected);

  // The object is destroyed before the next-hop test is stopped, and that stop is called although
  // no test was ever started. The journal has to match entirely, so an extra library call fails
  // the test too.
  EXPECT_EQ(journal(), (std::vector<std::string>{"Create_wm_obj(lo, 127.0.0.1, 2000)", "start(lo)",
                                                  "~WmObj(lo)", "Stop_nexthop_udp_test()"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, ContractShutdown, ::testing::Values(SIGTERM, SIGINT));

// Without -f the started process exits with 0 and a different process goes on serving, which the
// test finds through the pid file.
TEST_F(ContractOnly, DaemonModeDetachesAndServes) {
  process parent({kWmd}, env(), out_path("out"), dir_);
  const exit_info parent_end = parent.wait();
  ASSERT_TRUE(parent_end.exited);
  EXPECT_EQ(parent_end.code, 0);
  // The daemon's pid is not known yet, so -1 turns off the check for an early end and the wait can
  // last its full time.
  ASSERT_TRUE(serving(-1));
  const pid_t pid = std::stoi(read_file(kPidFile));
  adopt(pid);
  EXPECT_NE(pid, parent.pid());
  // A process whose session id equals its own pid leads its own session, so it is detached from
  // the session of the test.
  EXPECT_EQ(getsid(pid), pid);

  kill(pid, SIGTERM);
  const exit_info end = wait_pid(pid);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(stripped_log().back(), "DEBUG ===== Velto_WMD STOP =====");
}

// Both processes share one directory and one log. The first must go on serving after the second
// has been refused with exit status 71.
TEST_F(ContractOnly, SecondInstanceIsRefused) {
  process first({kWmd, "-f"}, env(), out_path("first"), dir_);
  ASSERT_TRUE(serving(first.pid()));
  process second({kWmd, "-f"}, env(), out_path("second"), dir_);
  const exit_info refused = second.wait();
  EXPECT_TRUE(refused.exited);
  EXPECT_EQ(refused.code, 71);
  // The log has to be read before the next request, because that request makes the first daemon
  // add a line of its own and the refusal would no longer be the last one.
  EXPECT_EQ(stripped_log().back(),
            "ERROR VELTO_WMD is now running, PID: " + std::to_string(first.pid()));
  // Shows that the refused process did not take away or replace the socket of the first one.
  EXPECT_TRUE(call("help").has_value());
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait().code, 0);
}

// Without the library's reasons the failure is still logged and the daemon serves.
TEST_F(ContractOnly, UnreadableDeviceInformationIsLoggedAndServed) {
  // Replaces the valid file written by SetUp. The library returns -5 for this text, and the daemon
  // logs its own -3001.
  std::ofstream(kInfoFile, std::ios::trunc) << "not json";
  process daemon({kWmd, "-f"}, env(), out_path("out"), dir_);
  ASSERT_TRUE(serving(daemon.pid()));
  const std::vector<std::string> lines = stripped_log();
  const long exit_line = position(lines, "DEBUG Exit velto_wmd::77::reload_monitor_iface: -3001");
  // If the exit line were absent, exit_line would be -1 and the next check would look for the
  // error at index 0, so the test stops here.
  ASSERT_GE(exit_line, 0);
  EXPECT_EQ(position(lines, "ERROR Startup reloading monitor iface failed."), exit_line + 1);
  const Json::Value shown = call_json("Show_monitor_iface");
  EXPECT_EQ(shown["data"]["command"], "Show_monitor_iface");
  // The failed reload leaves an empty pool, and the command still gets a well-formed reply.
  EXPECT_TRUE(shown["data"]["IFACE"].empty()) << shown;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().code, 0);
}

// On the full stand-ins every feature is found: the names looked up are the libraries' own.
TEST_F(DaemonTest, FullLibrariesTurnNoFeatureOff) {
  process daemon({kWmd, "-f"}, {"LD_LIBRARY_PATH=" + kLibDir, "LD_BIND_NOW=1"}, out_path("out"), dir_);
  ASSERT_TRUE(wait_serving(daemon.pid())) << read_file(out_path("out"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().code, 0);
  const std::vector<std::string> lines = stripped_log();
  // Guards the loop below, which would pass on an empty log without having checked anything.
  EXPECT_GE(position(lines, "DEBUG ctlbus start."), 0);
  // Each message in kFeaturesOff contains " off: ". A new message worded differently would not be
  // noticed here.
  for (const std::string &line : lines) EXPECT_EQ(line.find(" off: "), std::string::npos) << line;
}

// ---- lanctl and sbctl on the contract-only network interface library ----

struct util_case {
  const char *label;
  const char *bin;
  std::vector<std::string> args;  // after the program name
  // Passed to the library as text and converted there with atoi, so it has to be a decimal number.
  const char *result;             // what the library returns
  std::string call;               // the journal line of the one library call
  // The system keeps the low eight bits of an exit status, so a result of -1 is expected here as
  // 255 while 3 stays 3.
  int status;
  std::string out;  // standard output
  // Null leaves the environment variable unset, so the library does not touch the response;
  // SbctlReconfigPath uses this and expects "no response".
  const char *response = nullptr;
};

const std::string kDefaultPath = VELTO_DEVICE_INFO_PATH;

class UtilsOnContract : public ::testing::TestWithParam<util_case> {
 protected:
  // The library appends to its journal, so each case needs a fresh directory to see nothing but
  // its own calls.
  void SetUp() override { dir_ = make_temp_dir("/tmp", "contract_utils_"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_P(UtilsOnContract, CallsTheOperationAndExitsWithItsResult) {
  const util_case &c = GetParam();
  const std::string journal = dir_ + "/journal";
  // The list is the complete argv, so the program name has to come first.
  std::vector<std::string> argv = {c.bin};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::vector<env_var> env = {{"LD_LIBRARY_PATH", kLinkcfgDir},
                              {"LD_BIND_NOW", "1"},
                              {"CONTRACT_LINKCFG_JOURNAL", journal},
                              {"CONTRACT_LINKCFG_RESULT", std::string(c.result)}};
  if (c.response != nullptr) env.push_back({"CONTRACT_LINKCFG_RESPONSE", std::string(c.response)});
  const proc_result r = run_program(std::string(c.bin) == "lanctl" ? LANCTL_BIN : SBCTL_BIN, argv, env);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  // Compares the whole journal, so a second library call fails the case just as a wrong one does.
  // An empty call means that the library must not be reached at all.
  EXPECT_EQ(read_lines(journal), c.call.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.call});
  // The trace records, first and last, went to the default logger.
  const std::vector<std::string> records = split_lines(r.err);
  // front() and back() are undefined on an empty list, so too few records must end the test here.
  ASSERT_GE(records.size(), 3u) << r.err;
  EXPECT_EQ(records.front(), "default|INFO|int main(int, char**)|-- contract separator --");
  // The record holds the full result and not the exit status: for -1 it reads "Exit -1" although
  // the process ends with 255.
  EXPECT_EQ(records.back(),
            "default|DEBUG|int main(int, char**)|Exit " + std::to_string(atoi(c.result)));
}

// LanctlAddVlanif shows the narrowing of the VLAN number to 16 bits: 70000 - 65536 = 4464.
// LanctlUsage leaves out the number, so the usage text is printed, no call is journalled and the
// status is 0. Where sbctl gets no path, kDefaultPath is expected in the call.
INSTANTIATE_TEST_SUITE_P(
    Operations, UtilsOnContract,
    ::testing::Values(
        util_case{"LanctlAddVlanif", "lanctl", {"add_vlanif", "eth0", "70000"}, "0",
                  "add_vlanif(eth0, 4464)", 0, ""},
        util_case{"LanctlRemoveVlanif", "lanctl", {"remove_vlanif", "eth0.5"}, "-1",
                  "del_vlanif(eth0.5)", 255, ""},
        util_case{"LanctlStartIfaceConfig", "lanctl", {"start_iface_config"}, "3",
                  "setup_all_iface_by_config(1073741824)", 3, ""},
        util_case{"LanctlBootupDns", "lanctl", {"bootup_dns"}, "0", "bootup_dns()", 0, ""},
        util_case{"LanctlMigrateServicePort", "lanctl", {"migrate_service_port_config"}, "0",
                  "migrate_service_port_config()", 0, ""},
        util_case{"LanctlResetServicePort", "lanctl", {"reset_service_port_conf"}, "0",
                  "reset_service_port_config()", 0, ""},
        util_case{"LanctlGenHwPort", "lanctl", {"gen_hw_port"}, "0", "gen_hw_port()", 0, ""},
        util_case{"LanctlMigrateNetwork", "lanctl", {"migrate_network_config"}, "0",
                  "migrate_network_config(" + kDefaultPath + ")", 0, ""},
        util_case{"LanctlMigrateNetworkByPath", "lanctl",
                  {"migrate_network_config_by_path", "/tmp/net.json"}, "0",
                  "migrate_network_config(/tmp/net.json)", 0, ""},
        util_case{"LanctlUsage", "lanctl", {"add_vlanif", "eth0"}, "0", "", 0,
                  "Usage: lanctl add_vlanif <interface> <vlanID>\n"},
        util_case{"SbctlShow", "sbctl", {"show"}, "0", "get_ncsid_stat()", 0, "up\n", "up"},
        util_case{"SbctlReconfig", "sbctl", {"reconfig"}, "0",
                  "reconfig_ncsid(" + kDefaultPath + ")", 0, "done\n", "done"},
        util_case{"SbctlReconfigPath", "sbctl", {"reconfig", "/tmp/ncsi.json"}, "0",
                  "reconfig_ncsid(/tmp/ncsi.json)", 0, "no response\n"},
        util_case{"SbctlUpdateByIfname", "sbctl", {"update_by_ifname", "eth1"}, "0",
                  "update_ncsi_by_ifname(eth1, " + kDefaultPath + ")", 0, "ok\n", "ok"},
        util_case{"SbctlUpdateByPortname", "sbctl", {"update_by_portname", "port0"}, "-1",
                  "update_ncsi_by_portname(port0, " + kDefaultPath + ")", 255, "\n", ""},
        util_case{"SbctlRemove", "sbctl", {"remove", "port0"}, "0", "remove_ncsi(port0)", 0,
                  "gone\n", "gone"}),
    param_label<util_case>);

// Started without arguments, each utility prints its listing and exits with 0. The texts are
// compared with the golden files byte for byte, so a change in the wording needs a change there
// too.
TEST(UtilsListingOnContract, LanctlAndSbctlPrintTheirListings) {
  const std::vector<env_var> env = {{"LD_LIBRARY_PATH", kLinkcfgDir}, {"LD_BIND_NOW", "1"}};
  const proc_result lanctl = run_program(LANCTL_BIN, {"lanctl"}, env);
  EXPECT_EQ(lanctl.status, 0) << lanctl.err;
  EXPECT_EQ(lanctl.out, read_file(std::string(UTILS_GOLDEN_DIR) + "/lanctl_listing.out"));
  const proc_result sbctl = run_program(SBCTL_BIN, {"sbctl"}, env);
  EXPECT_EQ(sbctl.status, 0) << sbctl.err;
  EXPECT_EQ(sbctl.out, read_file(std::string(UTILS_GOLDEN_DIR) + "/sbctl_usage.out"));
  // With NALOG set, to the other logger.
  const proc_result other = run_program(SBCTL_BIN, {"sbctl"},
                                        {{"LD_LIBRARY_PATH", kLinkcfgDir}, {"LD_BIND_NOW", "1"},
                                         {"NALOG", ""}});
  EXPECT_EQ(split_lines(other.err).front(), "other|INFO|int main(int, char**)|-- contract separator --");
}

}  // namespace
}  // namespace e2e
