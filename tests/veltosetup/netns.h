// The tests of the real library that run in network and mount namespaces of their own.
#ifndef VELTOSETUP_NETNS_H
#define VELTOSETUP_NETNS_H

#include <gtest/gtest.h>
#include <json/json.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include <cstdio>
#include <memory>
#include <string>

#include "test_netns.h"
#include "test_util.h"

// Empty when the tests run in namespaces of their own, else why not.
const std::string &netns_error();

// Skipped without the namespaces; the library logs to a file of the test's own, and the device
// information the test wrote is gone after it. A fixture that derives from this one returns from
// its SetUp when IsSkipped(), and calls TearDown once its objects are gone.
class NetnsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!netns_error().empty()) GTEST_SKIP() << "no namespaces of our own: " << netns_error();
    log = dir / "setup.log";
    reopen_setup_logger(log);
  }
  void TearDown() override {
    reopen_setup_logger("");
    std::remove(VELTO_DEVICE_INFO_PATH);
  }

  // A line of this level whose message matches, waited for: the monitor thread publishes a state
  // change before it writes the line.
  bool logged(const std::string &level, const std::string &message) {
    return wait_for([&] {
      for (const auto &line : read_lines(log))
        if (test_util::is_log_line(line, level, message)) return true;
      return false;
    });
  }
  static Json::Value state(WmObj *obj) {
    return test_util::reparsed(obj->get_state()[obj->get_dev()]);
  }
  static bool is(WmObj *obj, const char *gateway_state) {
    return state(obj)["gateway_state"] == gateway_state;
  }

  temp_dir dir;
  std::string log;
};

// And a namespace of its own for the gateway, far, whose firewall the test may make drop the
// echo requests of one family ("ip" or "ip6"), as a firewall of a gateway would: the rest, such as
// ICMPv6 neighbour discovery and the other family's requests, goes on.
class FarNetnsTest : public NetnsTest {
 protected:
  explicit FarNetnsTest(const char *family = "ip") : family_(family) {}
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped()) return;
    far = std::make_unique<peer_ns>();
    ASSERT_TRUE(far->ready());
  }

  void far_answers(bool yes) {
    const std::string table = family_ + " echo_drop";
    // The protocol by number: a base system may have no /etc/protocols to look its name up in.
    const std::string match = family_ == "ip6" ? "meta l4proto 58 icmpv6 type echo-request"
                                               : "icmp type echo-request";
    if (yes)
      ASSERT_EQ(far->run("nft delete table " + table), 0);
    else
      ASSERT_EQ(far->run("nft add table " + table + " && nft add chain " + table +
                         " in \"{ type filter hook input priority 0; }\" && nft add rule " + table +
                         " in " + match + " drop"),
                0)
          << far->out("nft list ruleset");
  }

  std::unique_ptr<peer_ns> far;

 private:
  const std::string family_;
};

#endif
