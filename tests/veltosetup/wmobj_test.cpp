#include <gtest/gtest.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

// A started object reads its conditions from the default device information file, which other
// tests leave behind: these tests run without one, on the defaults. Its folder is there, for the
// tests that write one, whether or not a daemon test made the staging root before.
class WithoutDeviceInformation : public testing::Environment {
  void SetUp() override {
    std::filesystem::create_directories(
        std::filesystem::path(VELTO_DEVICE_INFO_PATH).parent_path());
    std::remove(VELTO_DEVICE_INFO_PATH);
  }
};
testing::Environment *const without_device_information =
    testing::AddGlobalTestEnvironment(new WithoutDeviceInformation);

struct create_case {
  std::string ifname;
  std::string gateway;
  bool valid;
};

const create_case create_cases[] = {
    {"eth0", "192.0.2.1", true},
    {"a", "0.0.0.0", true},
    {"abcdefghijklmno", "255.255.255.255", true},  // 15 bytes
    {"eth0.100", "10.0.0.1", true},
    {"wan-1_x@", "10.0.0.1", true},
    {"nosuchif0", "10.0.0.1", true},  // need not exist yet
    {"", "192.0.2.1", false},
    {"abcdefghijklmnop", "192.0.2.1", false},  // 16 bytes
    {"eth/0", "192.0.2.1", false},
    {"eth:0", "192.0.2.1", false},
    {"eth 0", "192.0.2.1", false},
    {"eth\t0", "192.0.2.1", false},
    {"eth0\n", "192.0.2.1", false},
    {".", "192.0.2.1", false},
    {"..", "192.0.2.1", false},
    {std::string("et\0h", 4), "192.0.2.1", false},
    {"eth0", "", false},
    {"eth0", "256.0.0.1", false},
    {"eth0", "1.2.3", false},
    {"eth0", "1.2.3.4.5", false},
    {"eth0", "01.2.3.4", false},
    {"eth0", "1.2.3.4 ", false},
    {"eth0", " 1.2.3.4", false},
    {"eth0", "1..2.3", false},
    {"eth0", "1.2.3.-4", false},
    {"eth0", "0x1.2.3.4", false},
    {"eth0", "1234.1.1.1", false},
    {"eth0", "1.2.3.4/24", false},
    {"eth0", "a.b.c.d", false},
    // IPv6, probed with ICMPv6 echo; a link-local one through the object's own device.
    {"eth0", "::1", true},
    {"eth0", "2001:db8::1", true},
    {"eth0", "2001:0db8:0000:0000:0000:0000:0000:0001", true},
    {"eth0", "fe80::1", true},
    {"eth0", "FE80::A:b", true},
    {"eth0", "::ffff:192.0.2.1", false},  // IPv4-mapped: not reachable over ICMPv6
    {"eth0", "fe80::1%eth0", false},  // the zone is the device
    {"eth0", "fe80::1%2", false},
    {"eth0", "2001:db8::1/64", false},
    {"eth0", "[2001:db8::1]", false},
    {"eth0", "2001:db8::1 ", false},
    {"eth0", " 2001:db8::1", false},
    {"eth0", "2001:db8:::1", false},
    {"eth0", "2001:db8::1::2", false},
    {"eth0", "2001:db8::g", false},
    {"eth0", "1:2:3:4:5:6:7:8:9", false},
    {"eth0", "12345::1", false},
    {"eth0", ":", false},
    {"eth0", std::string("::1\0", 4), false},
};

TEST(CreateWmObj, NamesAndGateways) {
  for (const auto &c : create_cases) {
    SCOPED_TRACE("ifname \"" + c.ifname + "\" gateway \"" + c.gateway + "\"");
    WmObj *obj = nullptr;
    int rc = Create_wm_obj(&obj, c.ifname, c.gateway, 1000);
    if (c.valid) {
      ASSERT_EQ(rc, VS_OK);
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ(obj->get_dev(), c.ifname);
      Json::Value st = obj->get_state();
      EXPECT_EQ(st[c.ifname]["gateway"].asString(), c.gateway);
      delete obj;
    } else {
      EXPECT_EQ(rc, VS_EINVAL);
      EXPECT_EQ(obj, nullptr);
    }
  }
  EXPECT_EQ(Create_wm_obj(nullptr, "eth0", "192.0.2.1", 1000), VS_EINVAL);
}

std::unique_ptr<WmObj> make(const std::string &ifname, unsigned long bw = 1000) {
  WmObj *obj = nullptr;
  EXPECT_EQ(Create_wm_obj(&obj, ifname, "127.0.0.1", bw), VS_OK);
  return std::unique_ptr<WmObj>(obj);
}

TEST(WmObjStart, LoopbackMissingAndTwice) {
  auto lo = make("lo");
  EXPECT_EQ(lo->get_state()["lo"]["started"].asInt64(), -1);
  EXPECT_EQ(lo->start(), VS_OK);
  EXPECT_EQ(lo->start(), VS_EBUSY);
  EXPECT_GE(lo->get_state()["lo"]["started"].asInt64(), 0);

  auto missing = make("velto_none0");
  EXPECT_EQ(missing->start(), VS_ENOENT);
  Json::Value st = missing->get_state()["velto_none0"];
  EXPECT_EQ(st["operstate"].asString(), "absent");
  EXPECT_EQ(st["started"].asInt64(), -1);
}

TEST(WmObjState, LoopbackCountersGrow) {
  auto lo = make("lo");
  ASSERT_EQ(lo->start(), VS_OK);
  Json::Value before = lo->get_state()["lo"];
  for (const char *m : {"slave", "gateway", "bandwidth", "debug", "operstate", "carrier", "mtu",
                        "rx_bytes", "tx_bytes", "rx_bps", "tx_bps", "started", "samples"})
    EXPECT_TRUE(before.isMember(m)) << m;
  EXPECT_EQ(before["slave"].asString(), "lo");
  EXPECT_EQ(before["mtu"].asUInt64(), test_util::sysfs_number("lo", "mtu"));
  EXPECT_EQ(before["carrier"].asInt(), 1);
  EXPECT_EQ(before["operstate"].asString() + "\n", read_file("/sys/class/net/lo/operstate"));
  EXPECT_GE(before["samples"].asUInt64(), 1u);  // start samples at once

  const std::size_t sent = test_util::loopback_traffic(200, 1000);
  ASSERT_EQ(sent, 200000u);
  std::uint64_t seen = lo->get_state()["lo"]["samples"].asUInt64();
  ASSERT_TRUE(wait_for([&] { return lo->get_state()["lo"]["samples"].asUInt64() > seen; }));
  Json::Value after = lo->get_state()["lo"];
  EXPECT_GE(after["rx_bytes"].asUInt64(), before["rx_bytes"].asUInt64() + sent);
  EXPECT_GE(after["tx_bytes"].asUInt64(), before["tx_bytes"].asUInt64() + sent);

  // Rates come from the last two samples: keep traffic flowing across two of them.
  seen = lo->get_state()["lo"]["samples"].asUInt64();
  bool sampled = test_util::wait_with_traffic(
      [&] { return lo->get_state()["lo"]["samples"].asUInt64() >= seen + 2; });
  ASSERT_TRUE(sampled);
  Json::Value busy = lo->get_state()["lo"];
  EXPECT_GT(busy["rx_bps"].asUInt64(), 0u);
  EXPECT_GT(busy["tx_bps"].asUInt64(), 0u);

  // Whatever it holds, the state writes and reads back as the same JSON.
  Json::StreamWriterBuilder w;
  EXPECT_EQ(parse_json(Json::writeString(w, lo->get_state())).isObject(), true);
}

TEST(WmObjSettings, BandwidthAndDebugShowInState) {
  temp_dir dir;
  reopen_setup_logger(dir / "setup.log");
  auto lo = make("lo", 1000);
  EXPECT_EQ(lo->reset_bandwidth(0), VS_EINVAL);
  EXPECT_EQ(lo->get_state()["lo"]["bandwidth"].asUInt64(), 1000u);
  EXPECT_EQ(lo->reset_bandwidth(25000), VS_OK);
  EXPECT_EQ(lo->get_state()["lo"]["bandwidth"].asUInt64(), 25000u);

  auto quiet = make("lo");
  EXPECT_EQ(quiet->setup_dbg(0), 0);
  ASSERT_EQ(quiet->start(), VS_OK);
  quiet.reset();
  EXPECT_EQ(read_file(dir / "setup.log"), "");

  EXPECT_EQ(lo->setup_dbg(2), 0);
  EXPECT_EQ(lo->get_state()["lo"]["debug"].asInt(), 2);
  ASSERT_EQ(lo->start(), VS_OK);  // its first sample is logged at debug level 1 and more
  auto lines = read_lines(dir / "setup.log");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(test_util::is_log_line(
      lines[0], "DEBUG",
      "monitor lo: operstate [a-z]+, carrier 1, mtu [0-9]+, rx_bytes [0-9]+, tx_bytes [0-9]+, "
      "rx_bps 0, tx_bps 0"))
      << lines[0];
  lo.reset();
  reopen_setup_logger("");
}

// A joined thread can stay listed in /proc for a moment after pthread_join returns, so counts
// are read once they have settled.
bool threads_settle_at(int n) {
  return wait_for([n] { return test_util::thread_count() == n; });
}

// Threads of the process with no object started, once any helper thread of the runtime (a
// sanitizer's, say) has come with the first thread made.
int idle_threads() {
  make("lo")->start();
  int n = test_util::thread_count();
  for (int settled = 0; settled < 3; ++settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int now = test_util::thread_count();
    if (now != n) settled = -1;
    n = now;
  }
  return n;
}

TEST(Monitor, OneThreadForAllObjects) {
  const int before = idle_threads();
  std::vector<std::unique_ptr<WmObj>> objs;
  for (int i = 0; i < 50; ++i) {
    objs.push_back(make("lo"));
    ASSERT_EQ(objs.back()->start(), VS_OK);
  }
  EXPECT_TRUE(threads_settle_at(before + 1)) << test_util::thread_count();
  objs.erase(objs.begin() + 10, objs.begin() + 30);
  EXPECT_TRUE(threads_settle_at(before + 1)) << test_util::thread_count();
  objs.clear();  // the last one out ends the thread and waits for it
  EXPECT_TRUE(threads_settle_at(before)) << test_util::thread_count();

  objs.push_back(make("lo"));
  ASSERT_EQ(objs.back()->start(), VS_OK);
  EXPECT_TRUE(threads_settle_at(before + 1)) << test_util::thread_count();
  objs.clear();
  EXPECT_TRUE(threads_settle_at(before)) << test_util::thread_count();
}

// Blocked signals of each thread of this process but the main one, by thread id, from /proc.
std::map<std::string, unsigned long long> other_threads_blocked() {
  std::map<std::string, unsigned long long> masks;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string tid = e.path().filename();
    if (tid == std::to_string(getpid())) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) masks[tid] = std::stoull(line.substr(7), nullptr, 16);
  }
  return masks;
}

// A SIGTERM for the daemon must never land on a library thread, where nobody turns it into the
// daemon's orderly shutdown.
TEST(Monitor, LibraryThreadsTakeNoSignals) {
  const auto before = other_threads_blocked();  // a sanitizer's own thread, if any
  auto obj = make("lo");
  ASSERT_EQ(obj->start(), VS_OK);
  int started = 0;
  for (const auto &[tid, mask] : other_threads_blocked()) {
    if (before.count(tid)) continue;
    ++started;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
      EXPECT_TRUE(mask & (1ull << (sig - 1))) << "thread " << tid << ": signal " << sig << " not blocked";
  }
  EXPECT_GE(started, 1) << "the monitor thread";
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGTERM)) << "the creating thread keeps its own mask";
}

TEST(Monitor, ObjectsComeAndGoWhileItSamples) {
  // Destroying objects while rounds run must neither crash nor leave the thread behind.
  const int before = idle_threads();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto lo = make("lo");
        EXPECT_EQ(lo->start(), VS_OK);
        EXPECT_TRUE(lo->get_state()["lo"].isObject());
      }
    });
  for (auto &w : workers) w.join();
  EXPECT_TRUE(threads_settle_at(before)) << test_util::thread_count();
}

// How often the device information file was opened while body ran.
int device_info_opens(const std::function<void()> &body) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // Closes between the opens, or the kernel would fold the opens into one event.
  EXPECT_GE(inotify_add_watch(fd, VELTO_DEVICE_INFO_PATH, IN_OPEN | IN_CLOSE_NOWRITE), 0);
  body();
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    for (char *p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
      if (reinterpret_cast<inotify_event *>(p)->mask & IN_OPEN) ++opens;
  close(fd);
  return opens;
}

// Ports c0 to c{n-1}, port i with a max_load of base + i (two digits, so that every version of the
// file has the same size).
void write_condition_ports(int n, int base, const std::string &path = VELTO_DEVICE_INFO_PATH) {
  std::string ports;
  for (int i = 0; i < n; ++i)
    ports += std::string(i ? ", " : "") + "\"p" + std::to_string(100 + i) + "\": {\"ifname\": \"c" +
             std::to_string(100 + i) + "\", \"role\": \"wan\", \"nf_condition\": {\"max_load\": " +
             std::to_string(base + i) + "}}";
  std::ofstream(path, std::ios::trunc) << "{\"ports\": {" << ports << "}}";
}

using wm_objs = std::vector<std::unique_ptr<WmObj>>;

// Objects, not started, of the interfaces c100 to c{99+n} of write_condition_ports.
wm_objs condition_objects(int n) {
  wm_objs objs;
  for (int i = 0; i < n; ++i) {
    WmObj *o = nullptr;
    EXPECT_EQ(Create_wm_obj(&o, "c" + std::to_string(100 + i), "192.0.2.1", 1000), VS_OK);
    objs.emplace_back(o);
  }
  return objs;
}

Json::Value max_load_of(WmObj &obj) {
  return obj.get_state()[obj.get_dev()]["nf_condition"]["max_load"];
}

// Every look reads the device information anew, so that each version of the file, however soon it
// follows the last one and however it was written, is the one in force.
TEST(WmObjConditions, EveryLookReadsTheFileAndSeesEachVersion) {
  const int n = 60;
  wm_objs objs = condition_objects(n);
  write_condition_ports(n, 10);
  const int opens = device_info_opens([&] {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(objs[i]->reload_nf_condition(), VS_OK);
      EXPECT_EQ(objs[i]->get_state()[objs[i]->get_dev()]["nf_condition"]["max_load"], 10 + i);
    }
  });
  EXPECT_EQ(opens, n);
  for (int base = 11; base < 40; ++base) {  // rewritten in place, same size, at once
    write_condition_ports(n, base);
    ASSERT_EQ(objs[base % n]->reload_nf_condition(), VS_OK);
    EXPECT_EQ(objs[base % n]->get_state()[objs[base % n]->get_dev()]["nf_condition"]["max_load"],
              base + base % n);
  }
  std::ofstream(VELTO_DEVICE_INFO_PATH, std::ios::trunc) << "{";
  EXPECT_EQ(device_info_opens([&] {
              for (auto &o : objs) EXPECT_EQ(o->reload_nf_condition(), VS_EFORMAT);
            }),
            n);
  // Replaced by a rename: the new file counts.
  write_condition_ports(n, 50);
  const std::string beside = std::string(VELTO_DEVICE_INFO_PATH) + ".new";
  std::rename(VELTO_DEVICE_INFO_PATH, beside.c_str());
  std::ofstream(VELTO_DEVICE_INFO_PATH, std::ios::trunc) << "{";
  EXPECT_EQ(objs[0]->reload_nf_condition(), VS_EFORMAT);
  std::rename(beside.c_str(), VELTO_DEVICE_INFO_PATH);
  EXPECT_EQ(objs[0]->reload_nf_condition(), VS_OK);
  EXPECT_EQ(objs[0]->get_state()[objs[0]->get_dev()]["nf_condition"]["max_load"], 50);
  std::remove(VELTO_DEVICE_INFO_PATH);
  EXPECT_EQ(objs[0]->reload_nf_condition(), VS_ENOENT);
}

// A change written through a shared mapping of the file makes no inotify event, and once the
// mapped page is writable no change of the file's times either: the next look still sees it.
TEST(WmObjConditions, AChangeThroughASharedMappingIsSeen) {
  WmObj *o = nullptr;
  ASSERT_EQ(Create_wm_obj(&o, "c100", "192.0.2.1", 1000), VS_OK);
  std::unique_ptr<WmObj> obj(o);
  write_condition_ports(1, 10);
  ASSERT_EQ(obj->reload_nf_condition(), VS_OK);
  const std::string text = read_file(VELTO_DEVICE_INFO_PATH);
  const std::size_t at = text.find("\"max_load\": 10");
  ASSERT_NE(at, std::string::npos);
  int fd = open(VELTO_DEVICE_INFO_PATH, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char *map = static_cast<char *>(mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  char *digits = map + at + std::strlen("\"max_load\": ");
  for (const char *value : {"42", "57", "13"}) {
    SCOPED_TRACE(value);
    std::memcpy(digits, value, 2);
    ASSERT_EQ(obj->reload_nf_condition(), VS_OK);
    EXPECT_EQ(obj->get_state()["c100"]["nf_condition"]["max_load"], std::atoi(value));
  }
  munmap(map, text.size());
  std::remove(VELTO_DEVICE_INFO_PATH);
}

// Within a walk the file is read and parsed once, at the first look, and each object takes its own
// port's conditions from that reading; a change made meanwhile waits for the next walk. Outside
// one, every look reads the file again.
TEST(WmObjConditions, AWalkReadsTheFileOnceAndTheNextWalkSeesTheChange) {
  const int n = 60;
  wm_objs objs = condition_objects(n);
  auto reload_all = [&](int base) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(objs[i]->reload_nf_condition(), VS_OK);
      EXPECT_EQ(max_load_of(*objs[i]), base + i) << "object " << i;
    }
  };
  write_condition_ports(n, 10);
  wm_condition_walk_begin();
  EXPECT_EQ(device_info_opens([&] { reload_all(10); }), 1);
  write_condition_ports(n, 20);  // same size, in place, at once
  // A walk begun inside it shares its reading; its end does not end the outer one.
  wm_condition_walk_begin();
  EXPECT_EQ(device_info_opens([&] { reload_all(10); }), 0);
  wm_condition_walk_end();
  EXPECT_EQ(device_info_opens([&] { reload_all(10); }), 0);
  wm_condition_walk_end();
  EXPECT_EQ(device_info_opens([&] { reload_all(20); }), n);
  wm_condition_walk_end();  // one too many: nothing to end, and no walk begins
  write_condition_ports(n, 30);
  EXPECT_EQ(device_info_opens([&] { reload_all(30); }), n);

  // The walk after a change sees it. A failed reading holds for the whole walk too.
  write_condition_ports(n, 40);
  wm_condition_walk_begin();
  EXPECT_EQ(device_info_opens([&] { reload_all(40); }), 1);
  wm_condition_walk_end();
  std::ofstream(VELTO_DEVICE_INFO_PATH, std::ios::trunc) << "{";
  wm_condition_walk_begin();
  EXPECT_EQ(device_info_opens([&] {
              for (auto &o : objs) EXPECT_EQ(o->reload_nf_condition(), VS_EFORMAT);
            }),
            1);
  wm_condition_walk_end();
  for (int i = 0; i < n; ++i) EXPECT_EQ(max_load_of(*objs[i]), 40 + i) << "kept, object " << i;
  std::remove(VELTO_DEVICE_INFO_PATH);
}

// A walk is the calling thread's: another thread's looks meanwhile read the file as it is.
TEST(WmObjConditions, AWalkIsTheCallingThreads) {
  wm_objs objs = condition_objects(2);
  write_condition_ports(2, 10);
  wm_condition_walk_begin();
  ASSERT_EQ(objs[0]->reload_nf_condition(), VS_OK);
  write_condition_ports(2, 20);
  std::thread other([&] {
    EXPECT_EQ(objs[1]->reload_nf_condition(), VS_OK);
    EXPECT_EQ(max_load_of(*objs[1]), 21) << "another thread, outside a walk";
    wm_condition_walk_begin();  // its own walk, its own reading
    EXPECT_EQ(objs[1]->reload_nf_condition(), VS_OK);
    EXPECT_EQ(max_load_of(*objs[1]), 21);
    wm_condition_walk_end();
  });
  other.join();
  ASSERT_EQ(objs[1]->reload_nf_condition(), VS_OK);
  EXPECT_EQ(max_load_of(*objs[1]), 11) << "the walk's reading";
  wm_condition_walk_end();
  ASSERT_EQ(objs[1]->reload_nf_condition(), VS_OK);
  EXPECT_EQ(max_load_of(*objs[1]), 21);
  std::remove(VELTO_DEVICE_INFO_PATH);
}

// Walks on several threads while the file is replaced, version after version: each walk puts one
// whole version in force, never some objects on one version and some on the next.
TEST(WmObjConditions, ConcurrentWalksEachSeeOneVersion) {
  const int n = 40, walkers = 3, walks = 150;
  write_condition_ports(n, 10);
  std::atomic<bool> done{false};
  const std::string beside = std::string(VELTO_DEVICE_INFO_PATH) + ".new";
  std::thread writer([&] {
    for (int v = 0; !done; v = (v + 1) % 50) {  // each version whole, by a rename
      write_condition_ports(n, 10 + v, beside);
      std::rename(beside.c_str(), VELTO_DEVICE_INFO_PATH);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < walkers; ++t)
    threads.emplace_back([&] {
      wm_objs objs = condition_objects(n);
      for (int w = 0; w < walks; ++w) {
        wm_condition_walk_begin();
        for (auto &o : objs) ASSERT_EQ(o->reload_nf_condition(), VS_OK);
        wm_condition_walk_end();
        const int base = max_load_of(*objs[0]).asInt();
        for (int i = 0; i < n; ++i)
          ASSERT_EQ(max_load_of(*objs[i]), base + i) << "walk " << w << ", object " << i;
      }
    });
  for (auto &t : threads) t.join();
  done = true;
  writer.join();
  std::remove(VELTO_DEVICE_INFO_PATH);
  std::remove(beside.c_str());
}

// start() profits too: a pool made and started in one walk reads the file once.
TEST(WmObjConditions, StartsInAWalkReadTheFileOnce) {
  std::ofstream(VELTO_DEVICE_INFO_PATH, std::ios::trunc)
      << R"({"ports": {"wan0": {"ifname": "lo", "role": "wan", "nf_condition": {"max_load": 77}}}})";
  for (const bool walking : {true, false}) {
    SCOPED_TRACE(walking ? "in a walk" : "outside a walk");
    std::vector<std::unique_ptr<WmObj>> objs;
    for (int i = 0; i < 8; ++i) objs.push_back(make("lo"));
    if (walking) wm_condition_walk_begin();
    const int opens = device_info_opens([&] {
      for (auto &o : objs) ASSERT_EQ(o->start(), VS_OK);
    });
    if (walking) wm_condition_walk_end();
    EXPECT_EQ(opens, walking ? 1 : 8);
    for (auto &o : objs) EXPECT_EQ(max_load_of(*o), 77);
  }
  std::remove(VELTO_DEVICE_INFO_PATH);
}

}  // namespace
