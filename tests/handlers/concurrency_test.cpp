// Add, delete, show and reload from many threads at once, through dispatch: every object made is
// destroyed exactly once, and two Adds of one name cannot both pass the duplicate check.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "handler_support.h"

using namespace velto::wmd;

namespace {

using ConcurrencyTest = HandlerTest;

// One request through dispatch, from any thread (serve() captures standard output, which only one
// thread may do).
std::shared_ptr<cbus_double_record> dispatch(const char *command, const std::string &body) {
  // The caller keeps its share of the record, so the reply can be read after the request is over.
  auto record = std::make_shared<cbus_double_record>();
  service_handler(command, cbus_double_io(body, record), -1);
  return record;
}

// Releases every waiting thread at once, so that their requests overlap.
class start_line {
 public:
  // parties must equal the number of threads that call arrive_and_wait(); with fewer arrivals the
  // count stays above zero and the waiting threads spin forever.
  explicit start_line(int parties) : waiting_(parties) {}
  void arrive_and_wait() {
    // The count only goes down, so one start_line serves one release, and a further round needs a
    // new one.
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

TEST_F(ConcurrencyTest, NoObjectIsLostLeakedOrDestroyedTwice) {
  script(R"("wan_info": {"map": {
               "p0": {"ifname": "wan0", "ip4_gw": "192.0.2.1", "isp_bw": 10},
               "p1": {"ifname": "wan1", "ip4_gw": "192.0.2.1", "isp_bw": 10},
               "p2": {"ifname": "wan2", "ip4_gw": "192.0.2.1", "isp_bw": 10}}})");
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  // The outer vector gets its full size before any thread starts and each thread appends only to
  // records[t], so no lock is needed.
  std::vector<std::vector<std::shared_ptr<cbus_double_record>>> records(kThreads);
  start_line line(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &records, &line] {
      line.arrive_and_wait();
      for (int k = 0; k < kRounds; ++k) {
        // Names repeat every 4 steps and commands every 5, so 20 rounds of one thread pair every
        // name with every command value. For t = 2, k = 5 the sum is 7: a Del of wan3. As wan3 is
        // not in the scripted wan_info, a reload does not bring it back.
        const std::string name = "wan" + std::to_string((t + k) % 4);
        switch ((t + k) % 5) {
          case 0:
          case 1:
            records[t].push_back(dispatch(
                "Add_monitor_iface",
                R"({"ifname":")" + name + R"(","gateway":"192.0.2.1","bandwidth":5})"));
            break;
          case 2:
            records[t].push_back(dispatch("Del_monitor_iface", R"({"ifname":")" + name + "\"}"));
            break;
          case 3:
            records[t].push_back(dispatch("Show_monitor_iface", ""));
            break;
          case 4:
            records[t].push_back(dispatch("Reload_monitor_iface", "{}"));
            break;
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();

  for (const auto &per_thread : records) {
    for (const auto &r : per_thread) {
      EXPECT_EQ(r->replies, 1);
      EXPECT_TRUE(r->freed);
    }
  }
  // What the pool holds now are exactly the objects made and not yet destroyed.
  std::vector<unsigned long> live = veltosetup_double_live();
  EXPECT_EQ(pool().size(), live.size());
  {
    // The objects still pooled are destroyed here, under the lock that guards the pool, so that
    // the journal shows an end for each creation.
    std::lock_guard<std::mutex> hold(wm_lck);
    empty_pool_locked();
  }
  const std::vector<std::string> calls = journal();
  std::vector<unsigned long> created = created_ids(calls);
  std::vector<unsigned long> destroyed = destroyed_ids(calls);
  // Without this, a run that created nothing would pass, as two empty lists are equal.
  EXPECT_GT(created.size(), static_cast<std::size_t>(kThreads));
  // Ids are journalled in whatever order the threads ran; sorting lets the lists be compared and
  // puts a repeated id next to itself.
  std::sort(created.begin(), created.end());
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(std::adjacent_find(destroyed.begin(), destroyed.end()), destroyed.end())
      << "an object was destroyed twice";
  EXPECT_EQ(destroyed, created);
  EXPECT_TRUE(veltosetup_double_live().empty());
}

TEST_F(ConcurrencyTest, TwoAddsOfOneNameCannotBothPass) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    {
      // A wan0 left over from the previous round would turn all 16 Adds into duplicates.
      std::lock_guard<std::mutex> hold(wm_lck);
      empty_pool_locked();
    }
    std::vector<std::shared_ptr<cbus_double_record>> records(kThreads);
    start_line line(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &records, &line] {
        line.arrive_and_wait();
        records[t] = dispatch("Add_monitor_iface",
                              R"({"ifname":"wan0","gateway":"192.0.2.1","bandwidth":5})");
      });
    }
    for (std::thread &t : threads) t.join();

    std::map<std::string, int> results;
    // Counting by text makes any third answer fail the comparison too: of 16 Adds, 15 must be
    // duplicates and 1 a success.
    for (const auto &r : records) ++results[parse_json(r->reply)["data"]["result"].asString()];
    EXPECT_EQ(results, (std::map<std::string, int>{{"Duplicate IFNAME.", kThreads - 1},
                                                   {"Success.", 1}}));
    EXPECT_EQ(pool().size(), 1u);
  }
}

}  // namespace
