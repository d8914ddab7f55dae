// After the daemon is killed outright, it leaves its PID file and its socket behind; the next
// start must take both over and serve.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "reliability_support.h"

namespace reliability {
namespace {

using Restart = ReliabilityTest;

TEST_F(Restart, AfterKillNineTheNextStartReplacesTheStaleSocketAndServes) {
  std::unique_ptr<process> first = start_daemon();
  ASSERT_TRUE(first);
  const pid_t dead = first->pid();
  first->signal(SIGKILL);
  const exit_info killed = first->wait();
  EXPECT_EQ(killed.signo, SIGKILL);

  // What it left: its own, now dead, PID and a socket nobody listens on.
  EXPECT_EQ(read_file(e2e::kPidFile), std::to_string(dead));
  struct stat stale{};
  ASSERT_EQ(lstat(e2e::kSocket.c_str(), &stale), 0);
  EXPECT_TRUE(S_ISSOCK(stale.st_mode));
  EXPECT_EQ(call_wmd("help", "").status, CBUS_ERR_NO_SERVICE);
  // A second name keeps the stale file's inode taken, so that a new socket cannot reuse it.
  const std::string keep = e2e::kSocket + ".stale";
  unlink(keep.c_str());
  ASSERT_EQ(link(e2e::kSocket.c_str(), keep.c_str()), 0) << strerror(errno);
  const size_t made_by_first = created_ids(journal()).size();
  EXPECT_EQ(made_by_first, 2u);

  std::unique_ptr<process> second = start_daemon();
  ASSERT_TRUE(second);
  EXPECT_EQ(read_file(e2e::kPidFile), std::to_string(second->pid()));
  struct stat fresh{};
  ASSERT_EQ(lstat(e2e::kSocket.c_str(), &fresh), 0);
  EXPECT_NE(fresh.st_ino, stale.st_ino);
  unlink(keep.c_str());
  EXPECT_EQ(created_ids(journal()).size(), made_by_first + 2) << "the second start reloads the pool";

  const call_result shown = call_wmd("Show_monitor_iface", "");
  Json::Value listing;
  ASSERT_EQ(shown.status, CBUS_OK);
  ASSERT_TRUE(well_formed(shown.reply, "Show_monitor_iface", &listing));
  EXPECT_TRUE(listing["data"]["IFACE"].isMember("wan0"));
  EXPECT_TRUE(listing["data"]["IFACE"].isMember("wan1"));
  stop_daemon(*second);
}

}  // namespace
}  // namespace reliability
