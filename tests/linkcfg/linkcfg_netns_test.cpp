// lanctl on the real liblinkcfg inside a network namespace of the test's own, around a veth pair
// va/vb: VLAN interfaces, interface set-up, hardware port records and the kernel's error codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <linkcfg.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <velto/paths.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "test_files.h"
#include "test_json.h"
#include "test_process.h"

namespace fs = std::filesystem;

namespace {

// A network namespace separates interfaces, not files: lanctl sees the same two paths as the test
// process, so tests can prepare the input and check the output directly.
const std::string kDeviceInfo = VELTO_DEVICE_INFO_PATH;
const std::string kHwPort = VELTO_NETCONF_DIR "/hw_port.json";

const char *const kIp = "/usr/bin/ip";

class InNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus counter, as in lcfg812_0 and then lcfg812_1, keeps the names of successive
    // tests and of parallel runs apart.
    static std::atomic<int> serial{0};
    ns_ = "lcfg" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    ASSERT_EQ(shell("ip netns add " + ns_), 0);
    // Set only once the namespace exists. TearDown also runs when SetUp fails, so a failed link
    // command still gets its namespace deleted, while a failed add deletes nothing.
    made_ = true;
    ASSERT_EQ(ip("link add va type veth peer name vb"), 0);
  }
  void TearDown() override {
    // Both veth ends live in the namespace and go with it, so no link needs removing by itself.
    if (made_) shell("ip netns del " + ns_);
  }

  int ip(const std::string &args) {
    return shell("ip -n " + ns_ + " " + args + " >/dev/null 2>&1");
  }
  std::string ip_out(const std::string &args) {
    // Runs without a shell and splits at whitespace, so quoting in args has no effect.
    return run_program(kIp, split("ip -n " + ns_ + " " + args)).out;
  }
  bool has_link(const std::string &name) { return ip("link show dev " + name) == 0; }
  // The administrative UP flag among the link's flags "<...,UP,...>".
  bool is_up(const std::string &name) {
    // Whole flags are compared: in "<BROADCAST,UP,LOWER_UP>" the second matches, while LOWER_UP
    // alone would not. Output without brackets counts as not up.
    const std::string out = ip_out("-o link show dev " + name);
    auto b = out.find('<'), e = out.find('>');
    if (b == std::string::npos || e == std::string::npos) return false;
    std::istringstream flags(out.substr(b + 1, e - b - 1));
    for (std::string f; std::getline(flags, f, ',');)
      if (f == "UP") return true;
    return false;
  }
  // The kernel's own answer, through iproute2, to whether it can make VLAN interfaces.
  bool kernel_has_vlans() {
    // Id 4000 keeps the trial interface clear of the va.5 that the tests make and look for.
    bool yes = ip("link add link va name va.4000 type vlan id 4000") == 0;
    if (yes) ip("link del va.4000");
    return yes;
  }

  proc_result lanctl(const std::vector<std::string> &words) {
    // ip netns exec replaces itself with lanctl, so the status returned is lanctl's own once the
    // namespace is entered.
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, LANCTL_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_program(kIp, argv);
  }

  // gen_hw_port(ports) called in a child process that has entered the namespace; its result.
  int gen_hw_port_in_netns(std::vector<const char *> ports) {
    // The list handed to gen_hw_port ends with a null pointer. It is added to a by-value copy, so
    // callers pass just the names.
    ports.push_back(nullptr);
    // setns moves the calling process, so a child does it and the test process stays where it was.
    // _exit keeps the child from running gtest's exit handlers. An exit status holds eight bits: 0
    // stays 0, -19 arrives as 237, and 100 means the namespace was not entered.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(100);
      _exit(gen_hw_port(ports.data()) & 0xff);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }

  static std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }

  std::string ns_;
  bool made_ = false;
  // Built before SetUp and destroyed after TearDown, so its lifetime spans every write a test
  // makes to these files.
  kept_files kept_{{kDeviceInfo, kHwPort}};
};

TEST_F(InNetns, AddsAndRemovesAVlanInterface) {
  if (!kernel_has_vlans())
    GTEST_SKIP() << "this kernel cannot make VLAN interfaces (ip link add "
                    "... type vlan fails: no 802.1Q support)";
  EXPECT_EQ(lanctl({"add_vlanif", "va", "5"}).status, 0);
  ASSERT_TRUE(has_link("va.5"));
  // The space after the 5 keeps an id such as 50 from matching.
  EXPECT_NE(ip_out("-d link show dev va.5").find("vlan protocol 802.1Q id 5 "), std::string::npos);
  EXPECT_EQ(lanctl({"add_vlanif", "va", "5"}).status, status_of(-EEXIST));
  EXPECT_EQ(lanctl({"remove_vlanif", "va.5"}).status, 0);
  EXPECT_FALSE(has_link("va.5"));
  EXPECT_TRUE(has_link("va"));
}

TEST_F(InNetns, AKernelWithoutVlansGivesItsErrorCode) {
  if (kernel_has_vlans()) GTEST_SKIP() << "this kernel makes VLAN interfaces";
  EXPECT_EQ(lanctl({"add_vlanif", "va", "5"}).status, status_of(-EOPNOTSUPP));
  EXPECT_FALSE(has_link("va.5"));
}

TEST_F(InNetns, AMissingInterfaceGivesNoSuchDevice) {
  EXPECT_EQ(lanctl({"add_vlanif", "nosuch0", "5"}).status, status_of(-ENODEV));
  EXPECT_EQ(lanctl({"remove_vlanif", "nosuch0.5"}).status, status_of(-ENODEV));
}

TEST_F(InNetns, RemoveVlanifRefusesAnInterfaceThatIsNoVlan) {
  // va exists but is a veth, so the answer differs from that for a missing device, and the port
  // must survive.
  EXPECT_EQ(lanctl({"remove_vlanif", "va"}).status, status_of(-EINVAL));
  EXPECT_TRUE(has_link("va"));
}

TEST_F(InNetns, StartIfaceConfigSetsEveryConfiguredPortUp) {
  write_file(kDeviceInfo, R"({"ports": {"wan0": {"ifname": "va", "role": "wan"},)"
                          R"( "lan0": {"ifname": "vb", "role": "lan"}}})");
  // A new veth starts down; without this check the later ones could pass with nothing done.
  ASSERT_FALSE(is_up("va"));
  EXPECT_EQ(lanctl({"start_iface_config"}).status, 0);
  EXPECT_TRUE(is_up("va"));
  EXPECT_TRUE(is_up("vb"));
}

TEST_F(InNetns, StartIfaceConfigTriesEveryPortAndReportsTheFailure) {
  // Ports are taken in name order: the missing one comes first.
  write_file(kDeviceInfo, R"({"ports": {"a_gone": {"ifname": "gone0"}, "b_wan": {"ifname": "va"},)"
                          R"( "c_lan": {"ifname": "vb"}}})");
  EXPECT_EQ(lanctl({"start_iface_config"}).status, status_of(-ENODEV));
  EXPECT_TRUE(is_up("va"));
  EXPECT_TRUE(is_up("vb"));
}

TEST_F(InNetns, GenHwPortRecordsEachPortsInterfaceAndAddress) {
  // Fixed addresses replace the kernel's random ones, so the expected records can be written out.
  ASSERT_EQ(ip("link set dev va address 02:00:00:00:00:0a"), 0);
  ASSERT_EQ(ip("link set dev vb address 02:00:00:00:00:0b"), 0);
  write_file(kDeviceInfo, R"({"ports": {"wan0": {"ifname": "va"}, "lan0": {"ifname": "vb"}}})");
  fs::remove(kHwPort);
  EXPECT_EQ(lanctl({"gen_hw_port"}).status, 0);
  EXPECT_EQ(parse_json(read_file(kHwPort)),
            parse_json(R"({"hw_ports": {"wan0": {"ifname": "va", "mac": "02:00:00:00:00:0a"},)"
                    R"( "lan0": {"ifname": "vb", "mac": "02:00:00:00:00:0b"}}})"));
}

TEST_F(InNetns, GenHwPortWritesNothingWhenAPortsInterfaceIsMissing) {
  write_file(kDeviceInfo, R"({"ports": {"wan0": {"ifname": "va"}, "lan0": {"ifname": "gone0"}}})");
  const std::string before = R"({"hw_ports": {}})";
  write_file(kHwPort, before);
  EXPECT_EQ(lanctl({"gen_hw_port"}).status, status_of(-ENODEV));
  // Compared as raw text, not as parsed JSON: even a reformatted file would fail.
  EXPECT_EQ(read_file(kHwPort), before);
}

TEST_F(InNetns, GenHwPortForNamedPortsUpdatesOnlyTheirEntries) {
  ASSERT_EQ(ip("link set dev va address 02:00:00:00:00:0c"), 0);
  write_file(kDeviceInfo, R"({"ports": {"wan0": {"ifname": "va"}, "lan0": {"ifname": "vb"}}})");
  write_file(kHwPort, R"({"hw_ports": {"wan0": {"ifname": "old", "mac": "x"},)"
                      R"( "spare": {"ifname": "eth7", "mac": "02:00:00:00:00:07"}}})");
  // wan0's stale members are both replaced. spare stays although device info does not list it, and
  // lan0 gets no entry because it was not named.
  EXPECT_EQ(gen_hw_port_in_netns({"wan0"}), 0);
  EXPECT_EQ(parse_json(read_file(kHwPort)),
            parse_json(R"({"hw_ports": {"wan0": {"ifname": "va", "mac": "02:00:00:00:00:0c"},)"
                    R"( "spare": {"ifname": "eth7", "mac": "02:00:00:00:00:07"}}})"));
}

}  // namespace
