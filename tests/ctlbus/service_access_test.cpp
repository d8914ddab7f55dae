// Peers of the bus service: uids, the allowed group and its setting, connections per uid.
#include "service_test.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;

// --- Peers --------------------------------------------------------------------------------------

constexpr gid_t kTestGroup = 4242;  // a group id no account of the machine has

struct peer_case {
  const char *what;
  std::string setting;  // group setting of the service, empty for none
  gid_t group;          // the group it names
  identity who;
  int expect;
};

TEST_F(Bus, PeersOtherThanRootAndTheOwnerAreRefusedUnlessInTheAllowedGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::vector<peer_case> cases = {
      // gid 0 lets the child through the socket's permissions, so the credential check decides.
      {"another uid", "", 0, {65534, 0, {}}, CBUS_ERR_REFUSED},
      {"member by primary group", std::to_string(kTestGroup), kTestGroup, {65534, kTestGroup, {}}, CBUS_OK},
      {"member by supplementary group", std::to_string(kTestGroup), kTestGroup,
       {65534, 65534, {kTestGroup}}, CBUS_OK},
      {"not a member", std::to_string(kTestGroup), kTestGroup, {65534, 65534, {}}, CBUS_ERR_REFUSED},
      {"root, with a group set", std::to_string(kTestGroup), kTestGroup, {0, 0, {}}, CBUS_OK},
  };
  if (group *staff = getgrnam("staff"))
    cases.push_back({"group given by name", "staff", staff->gr_gid, {65534, staff->gr_gid, {}}, CBUS_OK});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("peer");
    write_group_setting(name, c.setting);
    stderr_capture err;
    {
      served s(name);
      ASSERT_NE(s.svc(), nullptr);
      if (!c.setting.empty()) {
        struct stat st;
        ASSERT_EQ(stat(socket_path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, c.group);
      }
      int status = run_as(c.who, [&] { return -call(name, "echo", "from child", 10000).status; });
      EXPECT_EQ(-status, c.expect);
    }
    if (c.setting.empty()) {
      EXPECT_TRUE(err.has("refused peer uid 65534 gid 0"));
    }
    write_group_setting(name, "");
  }
}

struct group_file_case {
  const char *what;
  uid_t owner;
  mode_t mode;
  bool honoured;
};

TEST_F(Bus, TheGroupSettingIsHonouredOnlyWhenOnlyRootCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as others and run a client as another user";
  const group_file_case cases[] = {
      {"root's, 0644", 0, 0644, true},
      {"root's, 0600", 0, 0600, true},
      {"root's, 0444", 0, 0444, true},
      {"root's, group-writable", 0, 0664, false},
      {"root's, writable by others", 0, 0646, false},
      {"root's, 0666", 0, 0666, false},
      {"nobody's, 0644", 65534, 0644, false},
      {"nobody's, 0666", 65534, 0666, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = unique_name("groupfile");
    write_group_setting(name, std::to_string(kTestGroup));
    std::string file = group_setting_file(name);
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    stderr_capture err;
    {
      served s(name);
      ASSERT_NE(s.svc(), nullptr);
      struct stat st;
      ASSERT_EQ(stat(socket_path(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, c.honoured ? kTestGroup : 0);
      // Through the socket's group when honoured; kept out by its mode or the check otherwise.
      int status = run_as({65534, kTestGroup, {}}, [&] { return -call(name, "echo", "member", 10000).status; });
      EXPECT_EQ(-status, c.honoured ? CBUS_OK : CBUS_ERR_REFUSED);
    }
    const std::string refusal = file + " is not a regular file owned by root and writable by root alone";
    EXPECT_EQ(count_of(err.text(), refusal), c.honoured ? 0u : 1u) << err.text();
    write_group_setting(name, "");
  }
}

TEST_F(Bus, AFifoAsTheGroupSettingIsRefusedWithoutWaiting) {
  std::string name = unique_name("groupfifo");
  std::string file = group_setting_file(name);  // the folder may not exist yet in a fresh build
  unlink(file.c_str());
  ASSERT_EQ(mkfifo(file.c_str(), 0644), 0) << strerror(errno);
  stderr_capture err;
  {
    served s(name);  // would block in open for a writer that never comes
    ASSERT_NE(s.svc(), nullptr);
    EXPECT_EQ(call(s.name(), "echo", "x").reply, "x");
  }
  EXPECT_TRUE(err.has(file + " is not a regular file owned by root"));
  unlink(file.c_str());
}

TEST_F(Bus, OneUidHoldingThousandsOfIdleConnectionsLeavesOtherUidsAndRootServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  std::string name = unique_name("peercap");
  write_group_setting(name, std::to_string(kTestGroup));
  stderr_capture err;
  {
    // Idle connections stay for the whole test; one process holds them, over its own default cap.
    cbus_limits limits{0, 0, 120000, 0, 0, 0, 0, 4096, 0, 0};
    served s(name, 4, 0, &limits);
    ASSERT_NE(s.svc(), nullptr);
    peer_process hog(name, {65534, kTestGroup, {}}, 2000);
    EXPECT_EQ(hog.quiet(), CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT);
    EXPECT_EQ(hog.refused(), 2000 - CBUS_MAX_CONNECTIONS_PER_UID_DEFAULT);
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      int other = run_as({65533, kTestGroup, {}}, [&] { return -call(name, "echo", "other", 10000).status; });
      EXPECT_EQ(-other, CBUS_OK);
      EXPECT_EQ(call(name, "echo", "root").reply, "root");
    }
    // 1,744 refusals in one burst, one line.
    EXPECT_EQ(count_of(err.text(), "uid 65534 holds 256 connections, its limit: refusing more"), 1u)
        << err.text();
    // The same uid is refused with its reason while it holds its cap.
    int again = run_as({65534, kTestGroup, {}}, [&] {
      int fd = raw_connect(name);
      frame f = read_frame(fd, 10000);
      return f.kind == CBUS_RSP_BUSY && f.payload == "too many connections of uid 65534" ? 0 : 1;
    });
    EXPECT_EQ(again, 0);
  }
  write_group_setting(name, "");
}

TEST_F(Bus, ThePerUidCapIsSetAndTheLastSlotsAreKeptForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  std::string name = unique_name("peerset");
  write_group_setting(name, std::to_string(kTestGroup));
  {
    // 32 slots, the last 2 for root; at most 20 for one uid.
    cbus_limits limits{0, 0, 120000, 32, 20, 0, 0, 0, 0, 0};
    served s(name, 2, 0, &limits);
    ASSERT_NE(s.svc(), nullptr);
    peer_process first(name, {65534, kTestGroup, {}}, 25);
    EXPECT_EQ(first.quiet(), 20);
    EXPECT_EQ(first.refused(), 5);
    peer_process second(name, {65533, kTestGroup, {}}, 25);
    EXPECT_EQ(second.quiet(), 10);
    int third = run_as({65532, kTestGroup, {}}, [&] { return -call(name, "echo", "x", 10000).status; });
    EXPECT_EQ(-third, CBUS_ERR_REFUSED);
    EXPECT_EQ(call(name, "echo", "root").reply, "root");
    EXPECT_EQ(call(name, "echo", "root too").reply, "root too");
  }
  write_group_setting(name, "");
}

}  // namespace
