// Creating a bus service: names, the socket file, limits, its mode.
#include "service_test.h"

#include <gtest/gtest.h>
#include <velto/paths.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using namespace std::chrono_literals;

// --- Creating -----------------------------------------------------------------------------------

TEST_F(Bus, ASecondServiceWithALiveNameFailsAndTheFirstKeepsServing) {
  // The name is kept in a variable because the same one is created three more times below, once
  // while it is being served and twice around an idle service.
  std::string name = unique_name("live");
  {
    served first(name);
    ASSERT_NE(first.svc(), nullptr);
    // Clearing errno first means the EADDRINUSE checked below can only come from this cbus_create,
    // not from an earlier call.
    errno = 0;
    EXPECT_EQ(cbus_create(name.c_str(), 1, 0, bus_handler), nullptr);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(call(name, "echo", "first").reply, "first");
  }
  // Created but not yet started is live too: it listens.
  cbus_service *idle = cbus_create(name.c_str(), 1, 0, bus_handler);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(cbus_create(name.c_str(), 1, 0, bus_handler), nullptr);
  // This service was never started, so cbus_free alone must give up the name and remove its file.
  cbus_free(idle);
  EXPECT_NE(access(socket_path(name).c_str(), F_OK), 0) << "cbus_free left the socket file";
}

TEST_F(Bus, AStaleSocketFileIsReplaced) {
  std::string name = unique_name("stale");
  {
    cbus_service *made = cbus_create(name.c_str(), 1, 0, bus_handler);  // makes the directory
    ASSERT_NE(made, nullptr);
    cbus_free(made);
  }
  std::string path = socket_path(name);
  // The create and free above leave the directory in place but no socket file, so the stale one
  // can be made at the very path the new service will use.
  ASSERT_TRUE(make_stale_socket(path));
  ASSERT_EQ(access(path.c_str(), F_OK), 0);
  served s(name);
  ASSERT_NE(s.svc(), nullptr);
  EXPECT_EQ(call(name, "echo", "fresh").reply, "fresh");
}

TEST_F(Bus, AFileThatIsNotASocketIsLeftAloneAndCreateFails) {
  std::string name = unique_name("notsock");
  cbus_service *made = cbus_create(name.c_str(), 1, 0, bus_handler);
  ASSERT_NE(made, nullptr);
  cbus_free(made);
  std::string path = socket_path(name);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // cbus_create looks at the path.
  std::ofstream(path) << "keep me";
  EXPECT_EQ(cbus_create(name.c_str(), 1, 0, bus_handler), nullptr);
  EXPECT_EQ(read_file(path), "keep me");
  unlink(path.c_str());
}

TEST_F(Bus, ServiceNamesAreCheckedOnBothSides) {
  struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"CamelName", true},         {"a", true},
      {"net.wan-1_x", true},       {std::string(CBUS_NAME_MAX, 'n'), true},
      {"", false},                 {".hidden", false},
      {"-dash", false},            {"a/b", false},
      {"../up", false},            {"sp ace", false},
      {"t\xc3\xa9", false},        {std::string(CBUS_NAME_MAX + 1, 'n'), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cbus_service *svc = cbus_create(c.name.c_str(), 1, 0, bus_handler);
    EXPECT_EQ(svc != nullptr, c.valid);
    // Freed before the call below, so a valid name finds nobody listening and gives
    // CBUS_ERR_NO_SERVICE, while a bad one must give CBUS_ERR_INVALID. For a bad name svc is null,
    // which cbus_free has to accept.
    cbus_free(svc);
    int status = call(c.name, "echo", "").status;
    EXPECT_EQ(status, c.valid ? CBUS_ERR_NO_SERVICE : CBUS_ERR_INVALID);
  }
}

TEST_F(Bus, BadArgumentsAreRejected) {
  std::string name = unique_name("args");
  EXPECT_EQ(cbus_create(name.c_str(), 0, 0, bus_handler), nullptr);
  EXPECT_EQ(cbus_create(name.c_str(), 257, 0, bus_handler), nullptr);
  EXPECT_EQ(cbus_create(name.c_str(), 4, 2, bus_handler), nullptr);
  EXPECT_EQ(cbus_create(name.c_str(), 4, 0, nullptr), nullptr);
  EXPECT_EQ(cbus_start(nullptr), -1);
  EXPECT_EQ(cbus_stop(nullptr), -1);
  cbus_free(nullptr);
  char *reply = nullptr;
  size_t len = 0;
  // No service of this name exists, so getting CBUS_ERR_INVALID rather than CBUS_ERR_NO_SERVICE
  // shows that the arguments are checked before the service is looked up.
  EXPECT_EQ(cbus_call(name.c_str(), "", nullptr, 0, 1000, &reply, &len), CBUS_ERR_INVALID);
  EXPECT_EQ(cbus_call(name.c_str(), std::string(CBUS_COMMAND_MAX + 1, 'c').c_str(), nullptr, 0,
                      1000, &reply, &len),
            CBUS_ERR_INVALID);
  EXPECT_EQ(cbus_call(name.c_str(), "x", nullptr, 3, 1000, &reply, &len), CBUS_ERR_INVALID);
  EXPECT_EQ(cbus_call(name.c_str(), "x", nullptr, 0, 1000, nullptr, &len), CBUS_ERR_INVALID);
}

TEST_F(Bus, LimitsAreCheckedAndFixedOnceStarted) {
  std::string name = unique_name("limits");
  cbus_service *svc = cbus_create(name.c_str(), 1, 0, bus_handler);
  ASSERT_NE(svc, nullptr);
  // The initialisers are positional. Each bad case sets one field and leaves the others zero, so a
  // rejection can only be due to that field. This one is a single byte over the default, which
  // makes the default the ceiling as well.
  cbus_limits too_big_reply{0, uint64_t(CBUS_MAX_REPLY_DEFAULT) + 1, 0, 0, 0, 0, 0, 0, 0, 0};
  cbus_limits negative_timeout{0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
  cbus_limits negative_per_uid{0, 0, 0, 0, -1, 0, 0, 0, 0, 0};
  cbus_limits negative_queue{0, 0, 0, 0, 0, -1, 0, 0, 0, 0};
  cbus_limits negative_subscriber_timeout{0, 0, 0, 0, 0, 0, -1, 0, 0, 0};
  cbus_limits negative_per_process{0, 0, 0, 0, 0, 0, 0, -1, 0, 0};
  cbus_limits fine{4096, 4096, 1000, 8, 4, 0, 0, 2, 1 << 20, 1 << 19};
  EXPECT_EQ(cbus_set_limits(svc, &too_big_reply), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_timeout), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_per_uid), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_queue), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_subscriber_timeout), -1);
  EXPECT_EQ(cbus_set_limits(svc, &negative_per_process), -1);
  EXPECT_EQ(cbus_set_limits(svc, &fine), 0);
  std::thread t([svc] { cbus_start(svc); });
  // An answered call proves that the start has taken effect. Without this wait the next
  // cbus_set_limits could run before the start and succeed.
  ASSERT_TRUE(wait_for([&] { return call(name, "echo", "").status == CBUS_OK; }));
  errno = 0;
  EXPECT_EQ(cbus_set_limits(svc, &fine), -1);
  EXPECT_EQ(errno, EBUSY);
  cbus_stop(svc);
  // cbus_start uses svc until it returns, so the thread is joined before the service is freed.
  t.join();
  cbus_free(svc);
}

TEST_F(Bus, SocketIsGroupReadWriteOnlyInAWorldReadableDirectory) {
  served s(unique_name("modes"));
  ASSERT_NE(s.svc(), nullptr);
  struct stat sock, dir;
  ASSERT_EQ(stat(socket_path(s.name()).c_str(), &sock), 0);
  ASSERT_EQ(stat(VELTO_CTLBUS_DIR, &dir), 0);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must match
  // exactly.
  EXPECT_EQ(sock.st_mode & 07777, 0660u);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
}

}  // namespace

// A socket file whose path is longer than sockaddr_un holds (a deep staging root) is still bound
// and reached, through a descriptor of its folder.
TEST(SocketAddress, PathsLongerThanSunPathAreReachedThroughTheFolder) {
  const std::string tmpl = make_temp_dir("/tmp", "cbus-long-");
  std::string dir = tmpl;
  // Each level adds 20 characters and the loop ends at 200 or more, well past the 108 bytes of
  // sun_path on Linux. The levels are made one by one because mkdir creates only the last
  // component.
  while (dir.size() < 200) {
    dir += "/a-deep-folder-level";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  const std::string path = dir + "/svc.sock";
  sockaddr_un addr;
  int dirfd;
  ASSERT_EQ(cbus_sockaddr(&addr, path.c_str(), &dirfd), 0);
  EXPECT_GE(dirfd, 0);
  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(server, 4), 0);
  // The long path is reached through dirfd, so the descriptor may be released only once bind has
  // used the address.
  cbus_sockaddr_done(dirfd);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);  // the file is at the long path itself
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  ASSERT_EQ(cbus_sockaddr(&addr, path.c_str(), &dirfd), 0);
  int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  cbus_sockaddr_done(dirfd);
  close(client);
  close(server);

  ASSERT_EQ(cbus_sockaddr(&addr, "/tmp/short.sock", &dirfd), 0);
  // A path that fits is stored in the address as it is, and -1 says that no folder descriptor was
  // opened.
  EXPECT_EQ(dirfd, -1);
  EXPECT_STREQ(addr.sun_path, "/tmp/short.sock");
  ASSERT_EQ(std::system(("rm -rf " + std::string(tmpl)).c_str()), 0);
}
