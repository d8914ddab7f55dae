// Runs the tests in network and mount namespaces of their own: a loopback nobody else uses, a
// sysfs that shows only the test's interfaces, a private device information folder and a
// private run folder.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <velto/paths.h>

#include "netns.h"
#include "test_util.h"

namespace {

std::string namespace_error = "not set up";
std::string conf_copy;
std::string run_copy;

struct conf_cleanup {
  ~conf_cleanup() {
    std::error_code ec;
    for (const std::string &dir : {conf_copy, run_copy})
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
} cleanup;

std::string fail(const std::string &what) { return what + ": " + strerror(errno); }

std::string enter_namespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount /");
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return fail("mount /sys");
  if (quiet_shell("ip link set lo up") != 0) return "ip link set lo up failed";
  std::error_code ec;
  std::filesystem::create_directories(VELTO_NETCONF_DIR, ec);
  try {
    conf_copy = make_temp_dir("/tmp", "veltosetup_conf.");
    run_copy = make_temp_dir("/tmp", "veltosetup_run.");
  } catch (const std::exception &) {
    return fail("mkdtemp");
  }
  if (mount(conf_copy.c_str(), VELTO_NETCONF_DIR, nullptr, MS_BIND, nullptr) != 0) return fail("bind mount");
  // The link tests' result files, private too.
  std::filesystem::create_directories(VELTO_RUN_DIR, ec);
  if (mount(run_copy.c_str(), VELTO_RUN_DIR, nullptr, MS_BIND, nullptr) != 0) return fail("bind mount");
  return "";
}

}  // namespace

const std::string &netns_error() { return namespace_error; }

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) namespace_error = enter_namespaces();
  return RUN_ALL_TESTS();
}
