// wanctl: the WAN interfaces that velto_wmd monitors, at a glance (status), as they change
// (status --watch) and for a monitoring system (metrics).
#include <getopt.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <velto/paths.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "daemon.h"
#include "history_view.h"
#include "metrics.h"
#include "render.h"
#include "wan_view.h"

#ifndef WANCTL_VERSION
// Used when the build does not define the version. It must be a string literal, as main appends it
// to a std::string.
#define WANCTL_VERSION "0"
#endif

namespace velto::wanctl {
namespace {

// The defaults and exit statuses named here repeat the ones in `options` and in render.h's
// exit_code; change them together.
const char kUsageText[] =
    "Usage: wanctl [OPTIONS] [status [IFNAME]]\n"
    "       wanctl [OPTIONS] metrics\n"
    "       wanctl [OPTIONS] history IFNAME\n"
    "\n"
    "  status   one line per WAN interface that velto_wmd monitors (or IFNAME alone): port,\n"
    "           interface, gateway state, since when, round trip average and jitter, loss, link,\n"
    "           shaping rate and targets up; \"-\" where the daemon's state does not say\n"
    "  metrics  the same in the Prometheus text format, for node_exporter's textfile collector\n"
    "  history  the last state changes of IFNAME and sparklines of its round trip and loss over\n"
    "           the last 24 hours, as the WAN setup library keeps them\n"
    "\n"
    "  -j, --json              status, history: JSON for scripts (member names carry their units)\n"
    "  -w, --watch             status: redraw at each change the daemon announces, and every\n"
    "                          --interval, until interrupted\n"
    "  -i, --interval SECONDS  --watch: refresh the figures this often (default 5); also how often\n"
    "                          the daemon is asked where the bus has no events\n"
    "      --textfile DIR      metrics: write DIR/" "velto_wan.prom" " atomically instead of printing\n"
    "  -t, --timeout SECONDS   wait at most this long for the daemon (default 10)\n"
    "  -h, --help              this text\n"
    "      --version           the version\n"
    "\n"
    "Colours only on a terminal, and never with NO_COLOR set.\n"
    "\n"
    "Exit status: 0 every WAN shown is online; 1 other failure (malformed reply, output or file\n"
    "error); 2 usage error; 3 at least one WAN is offline; 4 the daemon does not answer;\n"
    "5 none is offline but at least one is degraded or has no verdict yet; 6 IFNAME is not\n"
    "monitored, or no WAN is (history: none is kept). metrics: 0 written, 4 written with\n"
    "velto_wmd_up 0, 1 not written. history: 0 shown, 1 the file is damaged.\n"
    "--watch: 0 when interrupted (SIGINT, SIGTERM).\n";

// Returns the status so that main can print and leave in one statement. The message goes to
// stderr, away from output that a script may be reading.
int usage_error(const std::string &what) {
  std::fprintf(stderr, "wanctl: %s (see wanctl --help)\n", what.c_str());
  return kExitUsage;
}

// SECONDS as a positive decimal number, fractions allowed, in ms; -1 when it is not one.
int parse_seconds(const char *text, bool zero_ok) {
  char *end = nullptr;
  // strtod sets errno only on a range error, so an old value would make a good number look bad.
  errno = 0;
  const double s = std::strtod(text, &end);
  // The whole text must be a number, so "5s" is refused. !(s >= 0) also catches NaN, for which s <
  // 0 would be false.
  if (end == text || *end != '\0' || errno != 0 || !(s >= 0) || (!zero_ok && s == 0)) return -1;
  // Rounded up so that a small positive time, such as 0.0001, becomes 1 ms and not 0.
  const double ms = std::ceil(s * 1000.0);
  // Limited to one day before the cast, since converting a double beyond int's range is undefined.
  // "inf", which strtod accepts, ends up here as well.
  return ms > 86400000.0 ? 86400000 : static_cast<int>(ms);
}

// The flush brings out an error such as a full disk while it can still be reported; otherwise it
// would surface only at exit, after the status was chosen.
bool write_out(const std::string &text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

bool use_colour() {
  const char *term = std::getenv("TERM");
  // NO_COLOR counts even when it is set to nothing. An unset TERM does not turn colours off,
  // "dumb" does.
  return isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") && !(term && std::strcmp(term, "dumb") == 0);
}

struct options {
  bool json = false, watch = false;
  int interval_ms = 5000, timeout_ms = 10000;
  std::string ifname, textfile;
};

// To be called only when r.exit is 0, as its callers do. The port file is read again on each call,
// so a running watch follows changes to it.
std::vector<wan_view> wans_of(const fetch_result &r) {
  std::vector<wan_view> wans = read_wans(r.reply, r.now);
  const auto ports = ports_by_ifname(VELTO_DEVICE_INFO_PATH);
  for (wan_view &w : wans)
    if (auto it = ports.find(w.ifname); it != ports.end()) w.port = it->second;
  return wans;
}

// Asks the daemon once. When that fails nothing goes to stdout, even with --json, and the fetch's
// own status is returned.
int status_once(const options &o) {
  const fetch_result r = fetch_state(o.ifname, o.timeout_ms);
  if (r.exit != 0) {
    std::fprintf(stderr, "wanctl: %s\n", r.error.c_str());
    return r.exit;
  }
  const std::vector<wan_view> wans = wans_of(r);
  const std::string text = o.json ? json_text(status_json(wans)) : status_table(wans, r.now, use_colour());
  if (!write_out(text)) {
    std::fprintf(stderr, "wanctl: cannot write the status: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  // The state of the WANs decides the exit status only once the output has been written in full.
  return exit_status_of(wans);
}

// Writes the metrics even when the daemon does not answer, so that the monitoring system sees it
// as down instead of reading the figures of an earlier run.
int metrics(const options &o) {
  const fetch_result r = fetch_state("", o.timeout_ms);
  std::vector<wan_view> wans;
  // No IFNAME is asked for here, so "not found" can only mean that no WAN is monitored: the daemon
  // is up and the list is empty.
  const bool answered = r.exit == 0 || r.exit == kExitNotFound;  // none monitored is an answer
  if (r.exit == 0) wans = wans_of(r);
  if (!answered) std::fprintf(stderr, "wanctl: %s\n", r.error.c_str());
  const std::string text = metrics_text(wans, answered);
  if (!o.textfile.empty()) {
    std::string error;
    if (!write_textfile(o.textfile, text, &error)) {
      std::fprintf(stderr, "wanctl: %s\n", error.c_str());
      return kExitFailure;
    }
  } else if (!write_out(text)) {
    std::fprintf(stderr, "wanctl: cannot write the metrics: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  // Having no WAN to report is a success here, unlike in status.
  return answered ? 0 : r.exit;
}

// Where the WAN setup library keeps the history of an interface.
std::string history_file(const std::string &ifname) { return VELTO_PATH("/var/lib/network/history/") + ifname + ".json"; }

// Reads the history from its file and never asks the daemon, so it also works while the daemon is
// down.
int show_history(const options &o) {
  const std::string path = history_file(o.ifname);
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "wanctl: %s: no history kept (%s)\n", o.ifname.c_str(), path.c_str());
    return kExitNotFound;
  }
  std::stringstream text;
  text << in.rdbuf();
  history h;
  std::string why;
  if (!read_history(text.str(), o.ifname, &h, &why)) {
    std::fprintf(stderr, "wanctl: %s: %s\n", path.c_str(), why.c_str());
    return kExitFailure;
  }
  std::string out;
  if (o.json) {
    out = json_text(history_json(h));
  } else {
    // A program starts in the "C" locale, where nl_langinfo would not report the user's encoding.
    // Only LC_CTYPE is set, so the decimal point in printed numbers stays a point.
    setlocale(LC_CTYPE, "");
    const bool unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    size_t width = 80;
    struct winsize ws;
    // The terminal's own width comes first, then COLUMNS, then 80. Widths under 40 are passed
    // over: COLUMNS=30 gives 80.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) width = ws.ws_col;
    else if (const char *c = std::getenv("COLUMNS"); c && std::atoi(c) >= 40) width = static_cast<size_t>(std::atoi(c));
    out = history_text(h, static_cast<std::int64_t>(std::time(nullptr)), width, unicode);
  }
  if (!write_out(out)) {
    std::fprintf(stderr, "wanctl: cannot write the history: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  return 0;
}

std::string clock_now() {
  const time_t t = std::time(nullptr);
  struct tm tm;
  // Starts empty so that a failed conversion gives an empty string and not stray bytes.
  char buf[32] = "";
  if (localtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// One view of the watch: on a terminal the screen is redrawn, on a pipe each view follows the last
// (JSON: one document a line).
// names: the interfaces shown, by the names events carry (with IFNAME only).
std::string watch_view(const options &o, bool terminal, bool events, std::set<std::string> *names) {
  const fetch_result r = fetch_state(o.ifname, o.timeout_ms);
  std::string body;
  // A failed fetch does not end the watch: the error takes the place of the view and the next
  // round asks again. With --json it is an object on a line of its own, so that the reader still
  // gets one document a line.
  if (r.exit != 0) {
    Json::Value error(Json::objectValue);
    error["error"] = r.error;
    body = o.json ? json_text(error, true) : "wanctl: " + r.error + "\n";
  } else {
    const std::vector<wan_view> wans = wans_of(r);
    if (!o.ifname.empty()) {
      names->insert(o.ifname);
      for (const wan_view &w : wans) names->insert(w.ifname);  // a slave's name finds its device
    }
    body = o.json ? json_text(status_json(wans), true) : status_table(wans, r.now, terminal && use_colour());
  }
  if (o.json) return body;
  char interval[32];
  // %g leaves out needless zeros: 5000 ms prints as "5", 1500 ms as "1.5".
  std::snprintf(interval, sizeof interval, "%g", o.interval_ms / 1000.0);
  const std::string head = clock_now() + "  " +
                           (events ? std::string("redrawn at each change, figures every ") + interval + " s"
                                   : std::string("asked every ") + interval + " s (no events from the bus)");
  // The escape sequences move the cursor to the top left and clear the screen. Without a terminal
  // an empty line parts the views instead.
  return (terminal ? "\033[H\033[2J" : "") + head + "\n" + body + (terminal ? "" : "\n");
}

// Each round of the outer loop writes one view; the inner loop waits until the next one is due. A
// stop signal is the only way out with status 0.
int watch(const options &o) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked first, because signalfd receives only signals that are not delivered the usual way.
  // One that arrives during a fetch stays pending and ends the watch at the next poll.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (sfd < 0) {
    std::fprintf(stderr, "wanctl: signalfd: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  const bool terminal = isatty(STDOUT_FILENO);
  event_feed feed;
  std::set<std::string> names;
  for (;;) {
    // Subscribed before the state is read, so that no change falls between the two.
    feed.open(o.timeout_ms);
    // Built anew each round, as the interface behind IFNAME may have changed. Without IFNAME the
    // set stays empty.
    names.clear();
    if (!o.ifname.empty()) names.insert(o.ifname);
    if (!write_out(watch_view(o, terminal, feed.is_open(), &names))) {
      std::fprintf(stderr, "wanctl: cannot write the status: %s\n", std::strerror(errno));
      close(sfd);
      return kExitFailure;
    }
    // Until the next change, the next refresh, or a stop.
    struct timespec start;
    // Taken after the view is written, so the interval does not include the time of the fetch. The
    // monotonic clock does not jump when the system time is set.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond part may be negative and then corrects the seconds: from 10.9 s to 12.1 s
      // gives 2000 - 800 = 1200 ms.
      const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= o.interval_ms) break;
      struct pollfd p[2] = {{sfd, POLLIN, 0}, {feed.fd(), POLLIN, 0}};
      // The feed comes second so that it can be left out by the count; p[1].revents then keeps its
      // 0 and the feed is not drained. The wait is always above 0 because of the check before it.
      const int n = poll(p, feed.is_open() ? 2 : 1, static_cast<int>(o.interval_ms - spent));
      // After EINTR neither test below applies, and the loop waits again for what is left of the
      // interval.
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "wanctl: poll: %s\n", std::strerror(errno));
        close(sfd);
        return kExitFailure;
      }
      // Tested before the feed, so a stop is not held up by a stream of events. The signal need
      // not be read from sfd, as the process ends here.
      if (n > 0 && p[0].revents) {
        close(sfd);
        return 0;
      }
      // When drain returns false the view stays as it is, and the wait goes on without starting
      // the interval over.
      if (n > 0 && p[1].revents && feed.drain(names)) break;
    }
  }
}

}  // namespace
}  // namespace velto::wanctl

int main(int argc, char **argv) {
  using namespace velto::wanctl;
  // Options without a letter get values above any character, so they cannot clash with one.
  enum { kOptTextfile = 256, kOptVersion };
  static const struct option kOptions[] = {{"json", no_argument, nullptr, 'j'},
                                           {"watch", no_argument, nullptr, 'w'},
                                           {"interval", required_argument, nullptr, 'i'},
                                           {"textfile", required_argument, nullptr, kOptTextfile},
                                           {"timeout", required_argument, nullptr, 't'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {"version", no_argument, nullptr, kOptVersion},
                                           {nullptr, 0, nullptr, 0}};
  options o;
  // Silences getopt's own messages. The leading ':' in the option string makes a missing value
  // return ':' and not '?', so that it gets its own message below.
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":jwi:t:h", kOptions, nullptr)) != -1) {
    switch (opt) {
      case 'j': o.json = true; break;
      case 'w': o.watch = true; break;
      case 'i':
        o.interval_ms = parse_seconds(optarg, false);
        // Zero is refused here, as a watch would then redraw without a pause, but is allowed for
        // --timeout.
        if (o.interval_ms < 0) return usage_error("--interval takes a number of seconds over 0");
        break;
      case 't':
        o.timeout_ms = parse_seconds(optarg, true);
        if (o.timeout_ms < 0) return usage_error("--timeout takes a number of seconds");
        break;
      case kOptTextfile:
        o.textfile = optarg;
        // An empty folder name has to be refused, since an empty textfile means printing to
        // stdout.
        if (o.textfile.empty()) return usage_error("--textfile takes a folder");
        break;
      case 'h': return write_out(kUsageText) ? 0 : kExitFailure;
      case kOptVersion: return write_out(std::string("wanctl ") + WANCTL_VERSION + "\n") ? 0 : kExitFailure;
      case ':': return usage_error(std::string("missing value of option ") + argv[optind - 1]);
      default: {
        // optopt holds the letter of an unknown short option and is 0 for an unknown long one,
        // which is then taken from argv.
        const std::string shown = optopt ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        return usage_error("unknown option " + shown);
      }
    }
  }
  // glibc's getopt_long moves the operands behind the options, so "wanctl status -j" works like
  // "wanctl -j status".
  const int n = argc - optind;
  char **arg = argv + optind;
  // The command may be left out only when there is no operand at all: "wanctl eth0" is an unknown
  // command, not a status of eth0.
  const std::string command = n > 0 ? arg[0] : "status";
  if (command == "status") {
    if (n > 2) return usage_error("status takes at most one IFNAME");
    if (n == 2) o.ifname = arg[1];
    if (!o.textfile.empty()) return usage_error("--textfile goes with metrics");
    return o.watch ? watch(o) : status_once(o);
  }
  if (command == "metrics") {
    if (n > 1) return usage_error("metrics takes no argument");
    if (o.json || o.watch) return usage_error("metrics takes neither --json nor --watch");
    return metrics(o);
  }
  if (command == "history") {
    if (n != 2) return usage_error("history takes one IFNAME");
    if (o.watch || !o.textfile.empty()) return usage_error("history takes neither --watch nor --textfile");
    o.ifname = arg[1];
    // The name becomes part of a file name in history_file, so it must not lead to another folder;
    // the test for a dot also covers "..".
    if (o.ifname.empty() || o.ifname.find('/') != std::string::npos || o.ifname[0] == '.')
      return usage_error("history takes an interface name");
    return show_history(o);
  }
  return usage_error("unknown command " + command);
}
