// The bus as the daemon serves it: round trip and 16-thread throughput of cbus_call for "help" to
// the installed velto_wmd, against the minimal exchange (baseline.h) with the same frame sizes,
// and against a D-Bus method call that returns the same text through a private dbus-daemon.
// Every kind is measured in this run: round trips taking turns call by call, throughput in
// interleaved rounds.
#include <ctlbus.h>

#if BENCH_SDBUS
#include <systemd/sd-bus.h>
#endif

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baseline.h"
#include "load.h"
#include "proc.h"
#include "stats.h"
#include "wmd.h"

namespace {

using namespace bench;

constexpr int kWarmup = 1000;
constexpr int kCalls = 20000;
constexpr int kThreads = 16;
constexpr int kThreadCalls = 1000;
constexpr int kRounds = 7;

#if BENCH_SDBUS
constexpr char kDbusName[] = "bench.Help";
constexpr char kDbusPath[] = "/bench";

std::string dbus_config(const std::string &socket) {
  return "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::string dbus_daemon_program() {
  for (const char *p : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon"})
    if (access(p, X_OK) == 0) return p;
  fail("dbus-daemon not found (apt-get install dbus-daemon)");
}

using bus_ptr = std::shared_ptr<sd_bus>;

bus_ptr dbus_connect(const std::string &address) {
  sd_bus *bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus_ptr(bus, sd_bus_flush_close_unref);
}

int answer_help(sd_bus_message *m, void *text, sd_bus_error *) {
  return sd_bus_reply_method_return(m, "s", static_cast<const char *>(text));
}

// The D-Bus side of the comparison: one connection, one thread, the reply built per call.
int serve_dbus(const std::string &address, const std::string &text) {
  bus_ptr bus;
  for (int i = 0; i < 6000 && !bus; ++i) {  // the daemon may not listen yet; up to 30 s
    bus = dbus_connect(address);
    if (!bus) usleep(5000);
  }
  if (!bus) return 1;
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Help", "", "s", answer_help, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  if (sd_bus_add_object_vtable(bus.get(), nullptr, kDbusPath, kDbusName, vtable,
                               const_cast<char *>(text.c_str())) < 0 ||
      sd_bus_request_name(bus.get(), kDbusName, 0) < 0)
    return 1;
  for (;;) {
    int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (sd_bus_wait(bus.get(), UINT64_MAX) < 0) return 1;
  }
}

bool dbus_help(sd_bus *bus, size_t expected) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  const char *text = nullptr;
  int r = sd_bus_call_method(bus, kDbusName, kDbusPath, kDbusName, "Help", &err, &reply, "");
  if (r >= 0) r = sd_bus_message_read(reply, "s", &text);
  const bool ok = r >= 0 && text && strlen(text) == expected;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return ok;
}
#endif

}  // namespace

int main() {
  print_load("start");
  temp_dir tmp;
  wmd_daemon daemon({}, tmp / "velto_wmd.out");
  const std::string help = call_wmd("help", "");
  const size_t help_len = help.size();

  // Every server process is forked before this process starts a thread.
  baseline_server base_server(tmp / "base.sock", help_len, baseline_server::where::process);
  const baseline_client base(tmp / "base.sock", "help", 0, help_len);
#if BENCH_SDBUS
  const std::string dbus_address = "unix:path=" + tmp / "dbus.sock";
  write_file(tmp / "bus.conf", dbus_config(tmp / "dbus.sock"));
  child dbus_daemon({dbus_daemon_program(), "--config-file=" + tmp / "bus.conf", "--nofork", "--nopidfile"},
                    {}, tmp / "dbus-daemon.out");
  child dbus_server([&] { return serve_dbus(dbus_address, help); });
  bus_ptr probe;
  for (int i = 0; i < 6000; ++i) {  // up to 30 s for the daemon and the server to come up
    if (!probe) probe = dbus_connect(dbus_address);
    if (probe && dbus_help(probe.get(), help_len)) break;
    usleep(5000);
  }
  if (!probe || !dbus_help(probe.get(), help_len)) fail("the D-Bus service does not answer");
  probe.reset();
#endif

  std::atomic<long> failures{0};
  const call_fn bus_once = bus_caller(kService, "help", "", help_len);
  const call_fn base_once = [&base] { return base.call(); };
  const auto rtt = interleaved_round_trips({bus_once, base_once}, kWarmup, kCalls, failures);
  std::vector<std::function<call_fn()>> loads = {[&] { return bus_once; }, [&] { return base_once; }};
#if BENCH_SDBUS
  loads.push_back([&]() -> call_fn {
    bus_ptr bus = dbus_connect(dbus_address);  // one connection per thread, for all its calls
    if (!bus) return [] { return false; };
    return [bus, help_len] { return dbus_help(bus.get(), help_len); };
  });
#endif
  const auto rate = interleaved_throughput(loads, kRounds, kThreads, kThreadCalls, failures);

  print_load("end");
  figure("bus_rtt", median(rtt[0]), median(rtt[1]), "us", "<=1.5");
  printf("  p99 bus_rtt value=%.2fus baseline=%.2fus (cbus_call \"help\" to velto_wmd, %zu-byte "
         "reply, against the minimal exchange; %d calls each, taking turns call by call, after %d "
         "warm-up calls)\n",
         p99(rtt[0]), p99(rtt[1]), help_len, kCalls, kWarmup);
  figure("bus_16c", median(rate[0]), median(rate[1]), "calls/s", ">=0.7", 0);
  printf("  (%d client threads x %d calls, median of %d interleaved rounds; velto_wmd's 4 request "
         "threads against the minimal exchange's one server thread)\n",
         kThreads, kThreadCalls, kRounds);
#if BENCH_SDBUS
  figure("bus_vs_dbus", median(rate[0]), median(rate[2]), "calls/s", ">=3", 0);
  printf("  (the same load as bus_16c, in the same rounds, against an sd-bus method call that "
         "returns the same text, one connection per thread, through a private dbus-daemon)\n");
#else
  printf("FIGURE bus_vs_dbus not measured: built without libsystemd-dev\n");
#endif
  if (failures) {
    printf("failed calls: %ld\n", failures.load());
    return 1;
  }
  return 0;
}
