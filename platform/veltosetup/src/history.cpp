#include "history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <velto/paths.h>
#include <veltosetup.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "device_info.h"
#include "logstream.h"

namespace velto::setup {
namespace {

const char *const kFormat = "velto-wan-history";
constexpr int kVersion = 1;
constexpr std::int64_t kWriteEveryMinutes = 5;

struct change {
  std::int64_t time_ms;
  std::string from, to, reason;
};

// One minute of the series; NaN where nothing was measured.
struct point {
  std::int64_t minute;  // minutes since the epoch
  float rtt_ms, loss_pct;
};

struct record {
  bool loaded = false;
  std::deque<change> changes;
  std::deque<point> series;
  // The present minute: sums of the window's figures over its samples.
  std::int64_t minute = -1;
  double rtt_sum = 0, loss_sum = 0;
  unsigned rtt_n = 0, loss_n = 0;
  std::int64_t written_minute = -1;
};

std::mutex history_lock;
std::map<std::string, record> records;

std::int64_t wall_minute() { return static_cast<std::int64_t>(time(nullptr)) / 60; }

// v to the microsecond, or null, appended to out.
void append_number(std::string &out, double v) {
  if (std::isnan(v)) {
    out += "null";
    return;
  }
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%.3f", v);
  out.append(buf, static_cast<size_t>(n));
}

std::string quoted(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

point present_point(const record &r) {
  return {r.minute, r.rtt_n ? static_cast<float>(r.rtt_sum / r.rtt_n) : NAN,
          r.loss_n ? static_cast<float>(r.loss_sum / r.loss_n) : NAN};
}

// Written by hand into one buffer: a day of minutes through jsoncpp, or through a string for each
// figure, costs several times as much.
std::string text_of(const std::string &ifname, const record &r) {
  std::string out;
  out.reserve(128 + r.changes.size() * 160 + (r.series.size() + 1) * 32);
  out += "{\"format\": \"";
  out += kFormat;
  out += "\", \"version\": " + std::to_string(kVersion) + ", \"ifname\": " + quoted(ifname) +
         ",\n\"changes\": [";
  bool first = true;
  for (const change &c : r.changes) {
    out += first ? "\n" : ",\n";
    out += "{\"time_ms\": " + std::to_string(c.time_ms) + ", \"from\": " + quoted(c.from) +
           ", \"to\": " + quoted(c.to) + ", \"reason\": " + quoted(c.reason) + "}";
    first = false;
  }
  out += "],\n\"series\": [";
  first = true;
  char buf[32];
  auto add = [&](const point &p) {
    const int n = std::snprintf(buf, sizeof buf, "%s[%lld,", first ? "" : ",",
                                static_cast<long long>(p.minute));
    out.append(buf, static_cast<size_t>(n));
    append_number(out, p.rtt_ms);
    out += ',';
    append_number(out, p.loss_pct);
    out += ']';
    first = false;
  };
  for (const point &p : r.series) add(p);
  if (r.minute >= 0 && (r.rtt_n || r.loss_n)) add(present_point(r));
  out += "]}\n";
  return out;
}

void write_file(const std::string &ifname, const record &r) {
  const std::string path = history_path(ifname);
  if (!make_parent_dirs(path)) return;
  const std::string tmp = path + ".tmp";
  const std::string text = text_of(ifname, r);
  // No link followed, as for the link test results: the folder may be another user's to write.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

// A file that is not ours, or not whole, is never trusted: it goes aside, with one line.
void set_aside(const std::string &ifname, const std::string &path, const std::string &why) {
  const std::string aside = path + ".bad";
  rename(path.c_str(), aside.c_str());
  log_line(log_level::warning,
           "history " + ifname + ": " + path + " set aside as " + aside + " (" + why + ")");
}

bool is_number_or_null(const Json::Value &v) {
  return v.isNull() || (v.isNumeric() && !v.isBool());
}

// The record as the file holds it; why not, when it is damaged or foreign.
bool read_record(const std::string &ifname, const std::string &text, record &r, std::string &why) {
  Json::Value root;
  Json::CharReaderBuilder b;
  b["rejectDupKeys"] = true;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &root, &errors)) return why = "not JSON", false;
  if (!root.isObject() || root["format"] != kFormat || root["version"] != kVersion)
    return why = "not a history file", false;
  if (root["ifname"] != ifname) return why = "the history of another interface", false;
  const Json::Value &changes = root["changes"], &series = root["series"];
  if (!changes.isArray() || !series.isArray() || changes.size() > kHistoryChanges ||
      series.size() > kHistoryMinutes + 1)
    return why = "wrong shape", false;
  for (const Json::Value &c : changes) {
    if (!c.isObject() || !c["time_ms"].isInt64() || !c["from"].isString() || !c["to"].isString() ||
        !c["reason"].isString())
      return why = "a malformed change", false;
    r.changes.push_back(
        {c["time_ms"].asInt64(), c["from"].asString(), c["to"].asString(), c["reason"].asString()});
  }
  std::int64_t last = -1;
  for (const Json::Value &p : series) {
    if (!p.isArray() || p.size() != 3 || !p[0].isInt64() || p[0].asInt64() <= last ||
        !is_number_or_null(p[1]) || !is_number_or_null(p[2]))
      return why = "a malformed minute", false;
    last = p[0].asInt64();
    r.series.push_back(
        {last, p[1].isNull() ? NAN : p[1].asFloat(), p[2].isNull() ? NAN : p[2].asFloat()});
  }
  return true;
}

void trim_series(record &r, std::int64_t now_minute) {
  while (!r.series.empty() &&
         (r.series.size() > kHistoryMinutes ||
          r.series.front().minute <= now_minute - std::int64_t(kHistoryMinutes)))
    r.series.pop_front();
}

// The record of ifname, read from its file the first time. Call with history_lock held.
record &record_of(const std::string &ifname) {
  record &r = records[ifname];
  if (r.loaded) return r;
  r.loaded = true;
  const std::string path = history_path(ifname);
  // Past any size that our own writer makes the file is foreign; a link is not followed, the
  // folder being the daemon user's to write.
  constexpr std::size_t kMostBytes = 4u << 20;
  std::string text, why;
  const int rc = read_regular_file(path, false, kMostBytes, text, &why);
  if (rc == VS_ENOENT) return r;
  record read;
  if (rc != VS_OK || !read_record(ifname, text, read, why)) {
    set_aside(ifname, path, why);
    return r;
  }
  r.changes = std::move(read.changes);
  r.series = std::move(read.series);
  // A minute the file ended in goes on from there.
  if (!r.series.empty() && r.series.back().minute == wall_minute()) {
    const point p = r.series.back();
    r.series.pop_back();
    r.minute = p.minute;
    if (!std::isnan(p.rtt_ms)) r.rtt_sum = p.rtt_ms, r.rtt_n = 1;
    if (!std::isnan(p.loss_pct)) r.loss_sum = p.loss_pct, r.loss_n = 1;
  }
  trim_series(r, wall_minute());
  return r;
}

}  // namespace

std::string history_path(const std::string &ifname) {
  return VELTO_PATH("/var/lib/network/history/") + ifname + ".json";
}

void history_note_change(const iface_entry &e, std::int64_t time_ms) {
  const iface_verdict::last_change &c = e.verdict.last();
  std::lock_guard<std::mutex> hold(history_lock);
  record &r = record_of(e.name);
  r.changes.push_back({time_ms, gateway_state_name(c.from), gateway_state_name(c.to), c.reason});
  while (r.changes.size() > kHistoryChanges) r.changes.pop_front();
  write_file(e.name, r);
  r.written_minute = wall_minute();
}

void history_note_sample(const iface_entry &e) {
  if (e.targets.empty()) return;
  const window_stats w = e.targets.front().window.stats();
  const std::int64_t now = wall_minute();
  std::lock_guard<std::mutex> hold(history_lock);
  record &r = record_of(e.name);
  if (r.minute != now) {
    if (r.minute >= 0 && (r.rtt_n || r.loss_n)) r.series.push_back(present_point(r));
    trim_series(r, now);
    r.minute = now;
    r.rtt_sum = r.loss_sum = 0;
    r.rtt_n = r.loss_n = 0;
    if (r.written_minute < 0 || now - r.written_minute >= kWriteEveryMinutes) {
      write_file(e.name, r);
      r.written_minute = now;
    }
  }
  if (w.answered) r.rtt_sum += w.rtt_avg, ++r.rtt_n;
  if (w.judged) r.loss_sum += w.loss_pct, ++r.loss_n;
}

}  // namespace velto::setup
