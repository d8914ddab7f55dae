// The nine commands sent with the ctlbus client to the installed daemon on the real WAN setup
// library. The daemon runs in a network namespace of its own holding only loopback, so that the
// link tests reach nothing but it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "replies.h"
#include "test_netns.h"
#include "test_root.h"

namespace e2e {
namespace {

const char kLoopbackPort[] =
    R"({"ports": {"wan0": {"ifname": "lo", "role": "wan", "ip4_gw": "127.0.0.1", "isp_bw": 2000,
                           "nf_condition": {"max_load": 90}}},
        "rglinks": {"500": {"target": "127.0.0.1", "probes": 1}}})";

class HandlersE2E : public DaemonTest {
 protected:
  void start_daemon() {
    daemon_ = std::make_unique<process>(std::vector<std::string>{kWmd, "-f"}, real_env(),
                                        out_path("out"), dir_, own_network_namespace);
    ASSERT_TRUE(wait_serving(daemon_->pid()));
  }
  void stop_daemon() {
    daemon_->signal(SIGTERM);
    const exit_info end = daemon_->wait();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.code, 0);
  }

  // Sends one command and returns the reply text, which is shown in the test's output.
  std::string send(const std::string &command, const std::string &body = "") {
    std::vector<std::string> args = {"call", "VeltoWmd", command};
    if (!body.empty()) args.push_back(body);
    const client_result r = ctlbus(args);
    EXPECT_EQ(r.status, 0) << command << " " << body << ": " << r.out;
    std::cout << "$ ctlbus call VeltoWmd " << command << (body.empty() ? "" : " '" + body + "'")
              << "\n"
              << r.out;
    return r.out;
  }

  // The default device information for this test; what stood there before comes back afterwards.
  void write_default_info(const char *text) {
    if (!saved_info_) {
      saved_info_ = true;
      had_info_ = access(kInfoFile.c_str(), F_OK) == 0;
      old_info_ = read_file(kInfoFile);
    }
    std::ofstream(kInfoFile, std::ios::trunc) << text;
  }
  void TearDown() override {
    daemon_.reset();
    if (saved_info_) {
      if (had_info_)
        std::ofstream(kInfoFile, std::ios::trunc) << old_info_;
      else
        std::remove(kInfoFile.c_str());
    }
    DaemonTest::TearDown();
  }

  std::unique_ptr<process> daemon_;
  bool saved_info_ = false;
  bool had_info_ = false;
  std::string old_info_;
};

TEST_F(HandlersE2E, AddShowDelAndReload) {
  write_default_info(R"({"ports": {}})");
  start_daemon();  // no WAN port: the pool starts empty

  const std::string add_lo = R"({"ifname":"lo","gateway":"127.0.0.1","bandwidth":"1000"})";
  EXPECT_EQ(parse_json(send("Add_monitor_iface", add_lo)), reply_doc("Add_monitor_iface", "Success.", 0));

  const Json::Value all = parse_json(send("Show_monitor_iface"));
  EXPECT_EQ(all["error"], 0);
  EXPECT_EQ(all["data"]["IFACE"].getMemberNames(), std::vector<std::string>{"lo"});
  EXPECT_EQ(all["data"]["IFACE"]["lo"]["gateway"], "127.0.0.1");
  EXPECT_EQ(all["data"]["IFACE"]["lo"]["bandwidth"], 1000);
  EXPECT_EQ(all["data"]["IFACE"]["lo"]["slave"], "lo");

  const Json::Value one = parse_json(send("Show_monitor_iface", R"({"ifname":"lo"})"));
  EXPECT_EQ(one["error"], 0);
  EXPECT_TRUE(one["data"]["IFACE"]["lo"]["operstate"].isString());

  EXPECT_EQ(parse_json(send("Add_monitor_iface", add_lo)),
            reply_doc("Add_monitor_iface", "Duplicate IFNAME.", -3006));
  EXPECT_EQ(parse_json(send("Del_monitor_iface", R"({"ifname":"lo"})")),
            reply_doc("Del_monitor_iface", "Success.", 0));
  EXPECT_EQ(parse_json(send("Del_monitor_iface", R"({"ifname":"lo"})")),
            reply_doc("Del_monitor_iface", "Can't find iface.", -3005));

  const std::string info = dir_ + "/device_info.json";
  std::ofstream(info) << kLoopbackPort;
  EXPECT_EQ(parse_json(send("Reload_monitor_iface", R"({"path":")" + info + "\"}")),
            reply_doc("Reload_monitor_iface", "Success.", 0));
  const Json::Value reloaded = parse_json(send("Show_monitor_iface", R"({"ifname":"lo"})"));
  EXPECT_EQ(reloaded["data"]["IFACE"]["lo"]["bandwidth"], 2000);

  // The real library refuses to start an interface that does not exist.
  EXPECT_EQ(parse_json(send("Add_monitor_iface",
                       R"({"ifname":"nosuch0","gateway":"127.0.0.1","bandwidth":10})")),
            reply_doc("Add_monitor_iface", "Failed", -2));
  const Json::Value after = parse_json(send("Show_monitor_iface"));
  EXPECT_EQ(after["data"]["IFACE"].getMemberNames(), std::vector<std::string>{"lo"});

  stop_daemon();
}

TEST_F(HandlersE2E, TuningAndLinkTests) {
  write_default_info(kLoopbackPort);
  start_daemon();  // pools lo from the device information

  EXPECT_EQ(parse_json(send("Reload_condition")), reply_doc("Reload_condition", "Success.", 0));
  EXPECT_EQ(parse_json(send("Reset_iface_bandwidth", R"({"ifname":"lo","bandwidth":"5000"})")),
            reply_doc("Reset_iface_bandwidth", "Success.", 0));
  EXPECT_EQ(parse_json(send("Show_monitor_iface"))["data"]["IFACE"]["lo"]["bandwidth"], 5000);
  EXPECT_EQ(parse_json(send("Setup_debug", R"({"debug":"1"})")), reply_doc("Setup_debug", "Success", 0));
  // The namespace has no default route, so there is no gateway to probe.
  EXPECT_EQ(parse_json(send("Nexthop_Ping_Test")), reply_doc("Nexthop_Ping_Test", "Failed", -6));
  EXPECT_EQ(parse_json(send("Rglink_Ping_Test", R"({"rglink":"500"})")),
            reply_doc("Rglink_Ping_Test", "Success.", 0));
  EXPECT_EQ(parse_json(send("Rglink_Ping_Test", R"({"rglink":"501"})")),
            reply_doc("Rglink_Ping_Test", "Failed", -2));

  stop_daemon();
}

}  // namespace
}  // namespace e2e
