// Runs the tests in network and mount namespaces of their own: a loopback nobody else uses, a
// sysfs that shows only the test's interfaces, and private folders for the configuration, the
// link tests' results and the interfaces' history.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <velto/paths.h>

#include "netns.h"
#include "test_util.h"

namespace {

std::string namespace_error = "not set up";
std::vector<std::string> private_copies;

struct copies_cleanup {
  ~copies_cleanup() {
    std::error_code ec;
    for (const std::string &dir : private_copies) std::filesystem::remove_all(dir, ec);
  }
} cleanup;

std::string fail(const std::string &what) { return what + ": " + strerror(errno); }

std::string enter_namespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount /");
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return fail("mount /sys");
  if (quiet_shell("ip link set lo up") != 0) return "ip link set lo up failed";
  // The configuration, the link tests' result files and the interfaces' history: private, since
  // other test programs use the same folders meanwhile.
  for (const char *shared : {VELTO_NETCONF_DIR, VELTO_RUN_DIR, VELTO_PATH("/var/lib/network/history")}) {
    std::error_code ec;
    std::filesystem::create_directories(shared, ec);
    try {
      private_copies.push_back(make_temp_dir("/tmp", "veltosetup_private."));
    } catch (const std::exception &) {
      return fail("mkdtemp");
    }
    if (mount(private_copies.back().c_str(), shared, nullptr, MS_BIND, nullptr) != 0) return fail("bind mount");
  }
  return "";
}

}  // namespace

const std::string &netns_error() { return namespace_error; }

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) namespace_error = enter_namespaces();
  return RUN_ALL_TESTS();
}
