// Several probe targets, and a gateway that turns slow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <veltosetup.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <new>
#include <regex>
#include <thread>
#include <vector>

#include "monitor_netns.h"
#include "netns.h"
#include "test_netns.h"
#include "test_util.h"

namespace {

// Checks gateway verdicts that depend on more than one answering address: several targets with a
// required number online, and replies that come late. The first test drops echo requests per
// address with nftables in the far namespace. The second turns the kernel's replies off and has a
// forked responder answer instead, its delay kept in shared memory so that the test can change it
// while probes run. Probing goes on in the background, so each test waits for a state before it
// reads the figures that belong to it.
TEST_F(Wan, TwoOfThreeTargets) {
  ASSERT_EQ(far->run("ip addr add 192.0.2.3/24 dev vt1 && ip addr add 192.0.2.4/24 dev vt1"), 0);
  probe_settings(R"("interval_ms": 100, "timeout_ms": 100, "down_count": 3, "up_count": 2,
                    "hold_down_ms": 0, "targets": ["192.0.2.2", "192.0.2.3", "192.0.2.4"],
                    "reliability": 2)");
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  auto target = [&](unsigned i) { return state(wan)["targets"][i]; };
  // Two online targets already satisfy the reliability of 2, so the gateway alone would not show
  // that the third has been judged too.
  ASSERT_TRUE(wait_for([&] {
    return is(wan, "online") && target(0)["state"] == "online" && target(1)["state"] == "online" &&
           target(2)["state"] == "online";
  })) << state(wan);
  Json::Value st = state(wan);
  EXPECT_EQ(st["reliability"], 2);
  EXPECT_EQ(st["targets"][1]["address"], "192.0.2.3");
  EXPECT_TRUE(st["targets"][1]["rtt_ms"].isObject()) << st;
  EXPECT_EQ(st["state_changes"], 1);  // unknown to online
  EXPECT_EQ(st["last_change"]["to"], "online");

  const std::string rules = dir / "targets.nft";
  // Dropped on input in the far namespace, so the probes still leave vt0 and simply get no reply;
  // the other two addresses are untouched.
  write_file(rules,
                        "table ip dead {\n chain in {\n  type filter hook input priority 0;\n"
                        "  ip daddr 192.0.2.3 icmp type echo-request drop\n }\n}\n");
  ASSERT_EQ(far->run("nft -f " + rules), 0) << far->out("nft -f " + rules);
  ASSERT_TRUE(wait_for([&] { return target(1)["state"] == "offline"; })) << state(wan);
  // Stays online meanwhile and after, with the others answering.
  for (int i = 0; i < 10; ++i) {
    st = state(wan);
    ASSERT_EQ(st["gateway_state"], "online") << st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(st["gateway_reason"], "2 of 3 targets online (192.0.2.3: 3 probes lost in a row)");
  EXPECT_EQ(st["targets"][1]["reason"], "3 probes lost in a row");
  EXPECT_GT(st["targets"][1]["probes_lost"].asUInt(), 2u);
  EXPECT_EQ(st["targets"][0]["probes_lost"], 0);
  EXPECT_EQ(st["probes_lost"], 0);  // the first target's figures
  EXPECT_EQ(st["state_changes"], 1);

  // Leaves one target of three online, below the reliability of 2.
  ASSERT_EQ(far->run("nft add rule ip dead in ip daddr 192.0.2.4 icmp type echo-request drop"), 0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "offline"); })) << state(wan);
  st = state(wan);
  EXPECT_EQ(st["gateway_reason"],
            "1 of 3 targets online, 2 needed (192.0.2.4: 3 probes lost in a row)");
  EXPECT_EQ(st["state_changes"], 2);
  EXPECT_EQ(st["last_change"]["from"], "online");
  EXPECT_EQ(st["last_change"]["to"], "offline");
  EXPECT_EQ(st["last_change"]["reason"], st["gateway_reason"]);
  const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  EXPECT_TRUE(logged("WARNING", std::regex_replace("vt0: gateway 192.0.2.2 offline (" +
                                                       st["gateway_reason"].asString() + ")",
                                                   special, R"(\$&)")));

  ASSERT_EQ(far->run("nft delete table ip dead"), 0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  st = state(wan);
  EXPECT_EQ(st["state_changes"], 3);
  const Json::Value &in = st["time_in_state_s"];
  // These three are the states this test passes through, so together they should cover the whole
  // time since the start. If 3.7 seconds have passed, "started" may say 3, hence the tolerance of
  // just over one second.
  const double total =
      in["unknown"].asDouble() + in["online"].asDouble() + in["offline"].asDouble();
  EXPECT_GT(in["offline"].asDouble(), 0.0) << st;
  EXPECT_GT(in["online"].asDouble(), 0.0) << st;
  EXPECT_NEAR(total, st["started"].asDouble(), 1.01) << st;  // "started" is whole seconds
}

// Answers echo requests to the gateway itself, each after a delay that the test sets at any time:
// a forked process in the gateway's namespace, with the kernel's own answers turned off there.
class delaying_responder {
 public:
  // Returns only once the child has reported whether its socket is open. On any failure ready_
  // stays false, so callers must check ready() before using the object.
  explicit delaying_responder(pid_t ns_holder) {
    // Shared, so that the child sees values stored after the fork; an ordinary member would be
    // copied and stay at its old value there.
    delay_ = static_cast<std::atomic<int> *>(mmap(nullptr, sizeof(std::atomic<int>),
                                                  PROT_READ | PROT_WRITE,
                                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (delay_ == MAP_FAILED) {
      delay_ = nullptr;
      return;
    }
    new (delay_) std::atomic<int>(0);
    int ready[2];
    if (pipe(ready) != 0) return;
    // Made before the fork: the library's threads run in this process, so the child allocates
    // nothing.
    const std::string ns = "/proc/" + std::to_string(ns_holder) + "/ns/net";
    pid_ = fork();
    if (pid_ == 0) {
      // Ends the child if the test dies without running the destructor. The signal is tied to the
      // thread that forked, so that thread must live as long as the responder is needed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      int fd = -1;
      // A socket belongs to the namespace that is current when it is created, so setns() has to
      // come first. Only the child moves; the test process stays in its own namespace.
      if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
      char ok = fd >= 0 ? 1 : 0;
      // _exit() keeps the child from running the exit handlers and the rest of the test run it
      // inherited.
      if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
      serve(fd);
      _exit(0);
    }
    // Closed before the read: with the parent's write end still open, a child that died without
    // writing would leave read() blocked instead of at end of file.
    close(ready[1]);
    char ok = 0;
    ready_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~delaying_responder() {
    // The check matters when fork() failed: kill() with -1 would signal every process this one may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (delay_) munmap(delay_, sizeof(std::atomic<int>));
  }
  delaying_responder(const delaying_responder &) = delete;
  delaying_responder &operator=(const delaying_responder &) = delete;

  bool ready() const { return ready_; }
  // Needs the mapping, so call it only once ready() is true. Requests already queued keep the time
  // they were given on arrival.
  void set_delay_ms(int ms) { delay_->store(ms); }

 private:
  // A finished reply waiting to be sent; due is fixed when the request arrives.
  struct pending {
    std::chrono::steady_clock::time_point due;
    sockaddr_in to;
    std::vector<unsigned char> icmp;
  };

  // Internet checksum: adds big-endian 16-bit words, folds the carries back in and returns the
  // complement. Words 0x1234 and 0x0001 add up to 0x1235 and give 0xedca.
  static std::uint16_t checksum(const unsigned char *p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
      sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }

  // Each request is answered when its delay is over; requests meanwhile wait their turn.
  void serve(int fd) {
    std::deque<pending> queue;
    while (true) {
      int wait_ms = -1;
      const auto now = std::chrono::steady_clock::now();
      // An empty queue leaves -1, which lets poll() block until a request comes. An overdue reply
      // must therefore be clamped to 0, or a negative wait would block as well.
      if (!queue.empty())
        wait_ms = static_cast<int>(std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due - now)
                   .count()));
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait_ms) > 0) {
        unsigned char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n > 20) {
          // A raw IPv4 socket delivers the IP header too. Its length is the low four bits of the
          // first byte in units of 4 bytes: 0x45 gives 5 * 4 = 20, and the ICMP message starts
          // there.
          const std::size_t ihl = (buf[0] & 0x0f) * 4u;
          if (static_cast<std::size_t>(n) >= ihl + 8 && buf[ihl] == 8) {  // echo request
            // Copies the whole ICMP message, so identifier, sequence number and payload return
            // unchanged and the prober can match the reply.
            pending r{std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_->load()),
                      from, std::vector<unsigned char>(buf + ihl, buf + n)};
            r.icmp[0] = 0;  // echo reply
            // The checksum field has to be zero while the sum is computed.
            r.icmp[2] = r.icmp[3] = 0;
            const std::uint16_t sum = checksum(r.icmp.data(), r.icmp.size());
            r.icmp[2] = static_cast<unsigned char>(sum >> 8);
            r.icmp[3] = static_cast<unsigned char>(sum & 0xff);
            queue.push_back(std::move(r));
          }
        }
      }
      // Looks only at the front, so replies leave in order of arrival. After a change from 150 ms
      // to 0, a new request still waits behind older ones that are not yet due.
      while (!queue.empty() && queue.front().due <= std::chrono::steady_clock::now()) {
        const pending &r = queue.front();
        sendto(fd, r.icmp.data(), r.icmp.size(), 0, reinterpret_cast<const sockaddr *>(&r.to),
               sizeof r.to);
        queue.pop_front();
      }
    }
  }

  std::atomic<int> *delay_ = nullptr;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A latency alarm: degraded while the round trips are over the limit, online again once they
// are back under the recovery threshold; jitter shows the spread.
TEST_F(Wan, DegradedOnAddedDelay) {
  // The delays used below fall on each side of these limits: 150 ms is over the alarm at 60, 40
  // lies between the two, and 0 aims below 20. The 1000 ms timeout keeps the slow replies from
  // counting as lost.
  probe_settings(R"("interval_ms": 50, "timeout_ms": 1000, "window": 10, "down_count": 5,
                    "up_count": 2, "hold_down_ms": 0, "max_rtt_ms": 60, "rtt_recover_ms": 20)");
  // Otherwise the kernel would answer at once as well, and the added delay would not show.
  far_answers(false);
  delaying_responder responder(far->pid());
  ASSERT_TRUE(responder.ready());
  WmObj *wan = make("vt0");
  ASSERT_EQ(wan->start(), VS_OK);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  Json::Value st = state(wan);
  EXPECT_EQ(st["gateway_probe"]["max_rtt_ms"], 60);
  EXPECT_EQ(st["gateway_probe"]["rtt_recover_ms"], 20);

  responder.set_delay_ms(150);
  ASSERT_TRUE(wait_for([&] { return is(wan, "degraded"); })) << state(wan);
  st = state(wan);
  EXPECT_TRUE(st["rtt_ms"]["avg"].isNumeric()) << st;
  EXPECT_TRUE(
      std::regex_match(st["gateway_reason"].asString(), std::regex("rtt [0-9.]+ ms over 60 ms")))
      << st;
  EXPECT_EQ(st["targets"][0]["state"], "degraded");
  EXPECT_TRUE(st["jitter_ms"].isNumeric()) << st;
  EXPECT_TRUE(
      logged("WARNING", "vt0: gateway 192\\.0\\.2\\.2 degraded \\(rtt [0-9.]+ ms over 60 ms\\)"));
  // Slow, not lost: the replies keep it up.
  EXPECT_EQ(st["probes_lost"], 0) << st;

  // Back under the alarm but over the recovery threshold: still degraded. Then fast again.
  responder.set_delay_ms(40);
  // Waits until the window of 10 is full and holds no round trip from the 150 ms phase. Staying
  // degraded then comes from the recovery threshold, not from old samples.
  ASSERT_TRUE(wait_for([&] {
    const Json::Value s = state(wan);
    return s["rtt_ms"]["max"].asDouble() < 60.0 && s["loss_probes"] == 10;
  })) << state(wan);
  EXPECT_EQ(state(wan)["gateway_state"], "degraded") << state(wan);
  responder.set_delay_ms(0);
  ASSERT_TRUE(wait_for([&] { return is(wan, "online"); })) << state(wan);
  st = state(wan);
  // The figure the verdict was made on (the round trips go on, at the machine's pace).
  std::smatch recovered;
  const std::string reason = st["gateway_reason"].asString();
  // Captures the measured figure from the reason, since a later state may already show other round
  // trips.
  ASSERT_TRUE(std::regex_match(reason, recovered, std::regex("rtt ([0-9.]+) ms at or under 20 ms"))) << st;
  EXPECT_LE(std::stod(recovered[1]), 20.0) << st;
  EXPECT_EQ(st["state_changes"], 3);  // unknown, online, degraded, online
  EXPECT_GT(st["time_in_state_s"]["degraded"].asDouble(), 0.0) << st;
}

}  // namespace
