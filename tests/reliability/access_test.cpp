// Who the daemon's service lets in: root and its own user; with the documented group setting
// (/etc/ctlbus/VeltoWmd.group), members of that group as well; anyone else is refused, by the
// socket's permissions and, should those be opened up, by the credential check itself.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "reliability_support.h"

namespace reliability {
namespace {

constexpr gid_t kAllowedGroup = 47311;

// Calls help as `who`: 0 when the general help text came back, 10 + the status's magnitude
// otherwise (so 14 for CBUS_ERR_REFUSED).
int help_as(const identity &who, const std::string &expected) {
  return run_as(who, [&] {
    const call_result r = call_wmd("help", "", 10000);
    if (r.status == CBUS_OK) return r.reply == expected ? 0 : 1;
    return 10 - r.status;
  });
}

constexpr int kRefused = 10 - CBUS_ERR_REFUSED;

class Access : public ReliabilityTest {
 protected:
  void SetUp() override {
    ReliabilityTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  }
  void TearDown() override {
    write_group_setting(kService, "");
    ReliabilityTest::TearDown();
  }
};

TEST_F(Access, WithoutAGroupSettingOnlyRootAndTheOwnerGetIn) {
  write_group_setting(kService, "");
  std::unique_ptr<process> daemon = start_daemon();
  ASSERT_TRUE(daemon);
  const std::string help = golden_help("general");

  EXPECT_EQ(help_as({0, 0, {}}, help), 0);
  EXPECT_EQ(help_as({47301, 47301, {}}, help), kRefused);
  EXPECT_EQ(help_as({47302, 47302, {kAllowedGroup}}, help), kRefused);
  stop_daemon(*daemon);
}

TEST_F(Access, AMemberOfTheSetGroupGetsInAndOthersAreRefused) {
  write_group_setting(kService, std::to_string(kAllowedGroup));
  std::unique_ptr<process> daemon = start_daemon();
  ASSERT_TRUE(daemon);
  const std::string help = golden_help("general");
  struct stat st{};
  ASSERT_EQ(stat(e2e::kSocket.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, kAllowedGroup);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  EXPECT_EQ(help_as({47303, 47303, {kAllowedGroup}}, help), 0) << "supplementary member";
  EXPECT_EQ(help_as({47304, kAllowedGroup, {}}, help), 0) << "primary member";
  EXPECT_EQ(help_as({47305, 47305, {47306}}, help), kRefused) << "not a member";

  // With the socket opened to everyone, the peer check alone keeps the stranger out.
  ASSERT_EQ(chmod(e2e::kSocket.c_str(), 0666), 0);
  EXPECT_EQ(help_as({47305, 47305, {47306}}, help), kRefused);
  EXPECT_NE(daemon_output().find("ctlbus: VeltoWmd: refused peer uid 47305 gid 47305 pid "),
            std::string::npos)
      << daemon_output();
  EXPECT_EQ(help_as({47303, 47303, {kAllowedGroup}}, help), 0);
  stop_daemon(*daemon);
}

// The case: a folder of the setting that another uid owns, where that uid put a link to a
// root-owned file holding its own group id. The daemon sees that folder alone (a mount namespace of
// its own) and must not let the uid in through it.
TEST_F(Access, ALinkInAFolderOfAnotherUidLetsNobodyIn) {
  const std::string tmpl = make_temp_dir("/tmp", "wmd-etc-");
  const std::string top = tmpl, folder = top + "/ctlbus";
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(symlink("/proc/sys/fs/overflowgid", (folder + "/" + kService + ".group").c_str()), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  std::string overflow;
  std::ifstream("/proc/sys/fs/overflowgid") >> overflow;
  const gid_t overflow_gid = gid_t(std::strtoul(overflow.c_str(), nullptr, 10));
  // The staging root's folder of the setting, to mount over.
  const std::string root_folder = std::filesystem::path(group_setting_file(kService)).parent_path();
  std::unique_ptr<process> daemon = start_daemon(kTwoPorts, [&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), root_folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(123);
  });
  ASSERT_TRUE(daemon);
  const std::string help = golden_help("general");
  struct stat st{};
  ASSERT_EQ(stat(e2e::kSocket.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(help_as({65534, overflow_gid, {}}, help), kRefused);
  EXPECT_EQ(help_as({0, 0, {}}, help), 0);
  EXPECT_NE(daemon_output().find("ctlbus: VeltoWmd: " + root_folder +
                                 " is not a folder owned by root and writable by root alone, no group allowed"),
            std::string::npos)
      << daemon_output();
  stop_daemon(*daemon);
  ASSERT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

}  // namespace
}  // namespace reliability
