// Hook scripts through the real library: vt0 (192.0.2.1) in this process's namespace, its veth
// peer vt1 (192.0.2.2, the gateway) in a namespace of its own, which nftables makes stop and start
// answering. The hooks folder lies in the test's private copy of the configuration folder.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "netns.h"
#include "test_netns.h"
#include "test_util.h"


namespace {

const std::string hooks_dir = VELTO_NETCONF_DIR "/wan.d";

class WanHooks : public FarNetnsTest {
 protected:
  void SetUp() override {
    FarNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    record = dir / "record";
    ASSERT_EQ(quiet_shell("ip link add vt0 type veth peer name vt1 netns " + std::to_string(far->pid())), 0);
    ASSERT_EQ(quiet_shell("ip addr add 192.0.2.1/24 dev vt0 && ip link set vt0 up"), 0);
    ASSERT_EQ(far->run("ip addr add 192.0.2.2/24 dev vt1 && ip link set vt1 up"), 0);
    ASSERT_EQ(mkdir(hooks_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(hooks_dir.c_str(), 0755), 0);
    write_file(VELTO_DEVICE_INFO_PATH,
                          R"({"ports": {"wan7": {"ifname": "vt0", "role": "wan", "ip4_gw": "192.0.2.2",)"
                          R"( "gateway_probe": {"interval_ms": 100, "timeout_ms": 300,)"
                          R"( "down_count": 3, "up_count": 2, "hold_down_ms": 0}}}})");
  }
  void TearDown() override {
    wan.reset();
    Stop_wan_hooks();
    NetnsTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(hooks_dir, ec);
    quiet_shell("ip link del vt0");
    far.reset();
  }

  void hook(const std::string &name, const std::string &body) {
    const std::string path = hooks_dir + "/" + name;
    write_file(path, "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  std::string gateway_state() {
    return wan->get_state()["vt0"]["gateway_state"].asString();
  }

  std::string record;
  std::unique_ptr<WmObj> wan;
};

// The first verdict, the gateway going silent and coming back: each change runs the hooks in name
// order with its variables; the first hook of the offline change hangs and is killed at the time
// limit, and the online change that came meanwhile runs after it, in order.
TEST_F(WanHooks, OfflineThenOnlineInOrderWithTheEventsVariables) {
  hook("05-hang", "[ \"$ACTION\" = offline ] && exec sleep 1000\nexit 0\n");
  hook("10-env", "echo \"10 $ACTION|$PREVIOUS|$PORT|$IFNAME|$GATEWAY|$REASON|$SEQ\" >> " + record +
                     "\necho \"told $ACTION\"\n");
  hook("20-after", "echo \"20 $ACTION\" >> " + record + "\n");
  WmObj *obj = nullptr;
  ASSERT_EQ(Create_wm_obj(&obj, "vt0", "192.0.2.2", 0), VS_OK);
  wan.reset(obj);
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return read_lines(record).size() >= 2; })) << read_file(log);

  far_answers(false);
  ASSERT_TRUE(wait_for([&] { return gateway_state() == "offline"; }));
  ASSERT_TRUE(logged("WARNING", "vt0: gateway 192\\.0\\.2\\.2 offline \\(3 probes lost in a row\\)"));
  far_answers(true);
  ASSERT_TRUE(wait_for([&] { return gateway_state() == "online"; }));
  // The offline change's hooks wait for the hung one's time limit, then both changes go through.
  ASSERT_TRUE(wait_for([&] { return read_lines(record).size() >= 6; }, 60)) << read_file(log);

  const auto lines = read_lines(record);
  ASSERT_EQ(lines.size(), 6u) << read_file(record);
  const std::regex env(R"(10 (\w+)\|(\w+)\|wan7\|vt0\|192\.0\.2\.2\|([^|]+)\|(\d+))");
  const char *actions[] = {"online", "offline", "online"};
  const char *previous[] = {"unknown", "online", "offline"};
  const char *reasons[] = {"2 replies in a row", "3 probes lost in a row", "2 replies in a row"};
  unsigned long last_seq = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[2 * i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2 * i], m, env));
    EXPECT_EQ(m[1], actions[i]);
    EXPECT_EQ(m[2], previous[i]);
    EXPECT_EQ(m[3], reasons[i]);
    EXPECT_GT(std::stoul(m[4]), last_seq);
    last_seq = std::stoul(m[4]);
    EXPECT_EQ(lines[2 * i + 1], std::string("20 ") + actions[i]);
  }
  EXPECT_TRUE(logged("WARNING", "hook 05-hang \\(vt0 offline\\): time limit of 10000 ms reached, stopped"));
  EXPECT_TRUE(logged("WARNING", "hook 05-hang \\(vt0 offline\\): killed by signal 15 after \\d+ ms"));
  EXPECT_TRUE(logged("DEBUG", "hook 10-env \\(vt0 offline\\): told offline"));
  EXPECT_TRUE(logged("DEBUG", "hook 10-env \\(vt0 online\\): exit status 0 after \\d+ ms"));
}

// PORT is the port of the device information as it is at the change: rewritten in place within
// the same second (same size, so only its bytes tell), then replaced by another file.
TEST_F(WanHooks, PortFollowsTheDeviceInformation) {
  hook("10-port", "echo \"$ACTION $PORT\" >> " + record + "\n");
  WmObj *obj = nullptr;
  ASSERT_EQ(Create_wm_obj(&obj, "vt0", "192.0.2.2", 0), VS_OK);
  wan.reset(obj);
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return read_lines(record).size() >= 1; })) << read_file(log);

  const std::string info = read_file(VELTO_DEVICE_INFO_PATH);
  auto renamed = [&](const char *port) {
    return std::regex_replace(info, std::regex("\"wan7\""), std::string("\"") + port + "\"");
  };
  write_file(VELTO_DEVICE_INFO_PATH, renamed("wan8"));
  far_answers(false);
  ASSERT_TRUE(wait_for([&] { return read_lines(record).size() >= 2; })) << read_file(log);
  const std::string next = VELTO_DEVICE_INFO_PATH ".next";
  write_file(next, renamed("wan9"));
  ASSERT_EQ(std::rename(next.c_str(), VELTO_DEVICE_INFO_PATH), 0);
  far_answers(true);
  ASSERT_TRUE(wait_for([&] { return read_lines(record).size() >= 3; })) << read_file(log);
  EXPECT_EQ(read_lines(record),
            (std::vector<std::string>{"online wan7", "offline wan8", "online wan9"}));
}

}  // namespace
