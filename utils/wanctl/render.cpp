/*
 * Turns a list of wan_view into the status table, the JSON document and the exit status, and
 * formats the times, durations and figures in them. For the table, row_of makes a row of cells per
 * WAN, and status_table measures, pads and colours them. For JSON, status_json copies the fields
 * through the opt overloads, which make an unknown value null, and json_text writes the document
 * out. Both forms ask all_missing what the daemon's state lacked, each with its own table of
 * source members, so those tables have to stay in step with the code that fills the fields.
 */
#include "render.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace velto::wanctl {
namespace {

const char *const kDash = "-";

// v with `decimals` decimals, or `digits` significant ones when decimals is negative, then unit.
std::string fmt(double v, int decimals, const char *unit, int digits = 4) {
  // A huge value in %f form can need hundreds of characters; snprintf cuts it at 63 and still ends
  // the string.
  char buf[64];
  // The %g form drops trailing zeros: with 4 digits 2.5 stays "2.5", and 1.234567 becomes "1.235".
  if (decimals >= 0) std::snprintf(buf, sizeof buf, "%.*f%s", decimals, v, unit);
  else std::snprintf(buf, sizeof buf, "%.*g%s", digits, v, unit);
  return buf;
}

// nullptr for any other state, which status_table then prints without colour.
const char *state_colour(const std::string &state) {
  if (state == "online") return "\033[32m";
  if (state == "degraded") return "\033[33m";
  if (state == "offline") return "\033[1;31m";
  return nullptr;
}

// The colour is kept apart from the text because column widths are measured on the text, and
// escape sequences take no room on the screen.
struct cell {
  std::string text;
  const char *colour = nullptr;
};

// A column and the members of the daemon's state it is made from: unknown when the state lacks
// all of them.
struct column {
  const char *title;
  std::vector<const char *> members;
};

// The order must match the push_back calls in row_of: status_table pairs titles and cells by
// index, and sizes its width list by the number of columns here. PORT and IFNAME have no members
// because neither is read from a member of the state, so they are never reported as unknown.
const std::vector<column> &columns() {
  static const std::vector<column> c = {
      {"PORT", {}},
      {"IFNAME", {}},
      {"STATE", {"gateway_state"}},
      {"SINCE", {"since"}},
      {"RTT", {"rtt_ms"}},
      {"JITTER", {"jitter_ms"}},
      {"LOSS", {"loss_pct"}},
      {"LINK", {"carrier", "operstate"}},
      {"SHAPING", {"shaping"}},
      {"TARGETS", {"targets"}},
  };
  return c;
}

std::vector<cell> row_of(const wan_view &w, std::int64_t now) {
  std::vector<cell> r;
  r.push_back({w.port.value_or(kDash)});
  r.push_back({w.ifname});
  r.push_back({w.state.value_or(kDash), w.state ? state_colour(*w.state) : nullptr});
  // read_wan sets since_epoch only when since_s is known, so testing the first is enough to use
  // both.
  r.push_back({w.since_epoch ? clock_text(*w.since_epoch, now) + " (" + duration_text(*w.since_s) + ")" : kDash});
  r.push_back({w.rtt_avg_ms ? ms_text(*w.rtt_avg_ms) : kDash});
  r.push_back({w.jitter_ms ? ms_text(*w.jitter_ms) : kDash});
  r.push_back({w.loss_pct ? pct_text(*w.loss_pct) : kDash});
  const std::optional<std::string> link = w.link();
  // "down" and "absent" are red; an unknown link shows the dash without colour.
  r.push_back({link.value_or(kDash), link && *link != "up" ? "\033[31m" : nullptr});
  std::string shaping = kDash;
  // The rate is shown only while shaping is known to be applied. A known false gives "off", and
  // the dash stays when the state does not say.
  if (w.shaping_applied && *w.shaping_applied && w.shaping_rate_kbit) shaping = rate_text(*w.shaping_rate_kbit);
  else if (w.shaping_applied) shaping = "off";
  r.push_back({shaping});
  const std::optional<unsigned> up = w.targets_up();
  // targets_up() has a value exactly when the target list is known, so w.targets can be used here.
  // An empty list reads "0/0 up", not a dash.
  r.push_back({up ? std::to_string(*up) + "/" + std::to_string(w.targets->size()) + " up" : kDash});
  return r;
}

// An empty optional becomes JSON null instead of being left out, so that scripts find the same
// members for each WAN. The 64-bit overloads cast to jsoncpp's own types so that the constructor
// to use is unambiguous.
Json::Value opt(const std::optional<std::string> &v) { return v ? Json::Value(*v) : Json::Value(); }
Json::Value opt(const std::optional<double> &v) { return v ? Json::Value(*v) : Json::Value(); }
Json::Value opt(const std::optional<std::int64_t> &v) { return v ? Json::Value(Json::Int64(*v)) : Json::Value(); }
Json::Value opt(const std::optional<std::uint64_t> &v) { return v ? Json::Value(Json::UInt64(*v)) : Json::Value(); }
Json::Value opt(const std::optional<bool> &v) { return v ? Json::Value(*v) : Json::Value(); }
Json::Value opt(const std::optional<unsigned> &v) { return v ? Json::Value(*v) : Json::Value(); }

// Null both for an unknown time and for one that cannot be converted, so that no empty string
// reaches the JSON.
Json::Value iso_time(const std::optional<std::int64_t> &epoch) {
  if (!epoch) return Json::Value();
  const std::string s = iso_time_text(*epoch);
  return s.empty() ? Json::Value() : Json::Value(s);
}

// Members of the JSON form, and the members of the daemon's state each is made from.
const std::vector<std::pair<const char *, std::vector<const char *>>> &json_sources() {
  // The left names must be the keys that status_json sets, the right ones the names that read_wan
  // may put in `missing`. One source can stand behind several keys: a missing "rtt_ms" makes four
  // of them unknown. ifname and port have no entry, as they are not members of the state.
  static const std::vector<std::pair<const char *, std::vector<const char *>>> s = {
      {"gateway", {"gateway"}},
      {"state", {"gateway_state"}},
      {"reason", {"gateway_reason"}},
      {"since_s", {"since"}},
      {"since_time", {"since"}},
      {"rtt_avg_ms", {"rtt_ms"}},
      {"rtt_min_ms", {"rtt_ms"}},
      {"rtt_max_ms", {"rtt_ms"}},
      {"rtt_stddev_ms", {"rtt_ms"}},
      {"jitter_ms", {"jitter_ms"}},
      {"loss_pct", {"loss_pct"}},
      {"probes_sent", {"probes_sent"}},
      {"probes_lost", {"probes_lost"}},
      {"link", {"carrier", "operstate"}},
      {"carrier", {"carrier"}},
      {"operstate", {"operstate"}},
      {"probe", {"probe"}},
      {"rx_bps", {"rx_bps"}},
      {"tx_bps", {"tx_bps"}},
      {"shaping_rate_kbit", {"shaping"}},
      {"shaping_applied", {"shaping"}},
      {"shaping_reason", {"shaping"}},
      {"targets", {"targets"}},
      {"targets_up", {"targets"}},
      {"targets_total", {"targets"}},
      {"targets_needed", {"reliability"}},
      {"state_changes", {"state_changes"}},
      {"time_in_state_s", {"time_in_state_s"}},
      {"last_change", {"last_change"}},
  };
  return s;
}

// One member present is enough: with "carrier" missing but "operstate" there, the link can still
// be told and is not listed as unknown.
bool all_missing(const wan_view &w, const std::vector<const char *> &members) {
  // Without this an empty list would pass the loop and count as missing.
  if (members.empty()) return false;
  for (const char *m : members)
    if (!w.missing.count(m)) return false;
  return true;
}

}  // namespace

std::string iso_time_text(std::int64_t epoch) {
  time_t t = static_cast<time_t>(epoch);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return "";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // %z gives four digits without a colon, so the colon goes in before the last two.
  if (s.size() > 5) s.insert(s.size() - 2, ":");  // +0100 -> +01:00
  return s;
}

// The worst state decides: offline outranks degraded or unknown, so one offline and one degraded
// WAN give 3, and one online with one degraded give 5. A WAN without a state counts as not online.
int exit_status_of(const std::vector<wan_view> &wans) {
  if (wans.empty()) return kExitNotFound;
  bool offline = false, not_online = false;
  for (const wan_view &w : wans) {
    offline |= w.state && *w.state == "offline";
    not_online |= !w.state || *w.state != "online";
  }
  return offline ? kExitOffline : not_online ? kExitNotOnline : kExitAllOnline;
}

std::string clock_text(std::int64_t epoch, std::int64_t now) {
  time_t t = static_cast<time_t>(epoch), n = static_cast<time_t>(now);
  struct tm then, today;
  if (!localtime_r(&t, &then) || !localtime_r(&n, &today)) return kDash;
  char buf[64];
  // The year is compared too, since tm_yday is 0 on every 1 January. The local date decides, not
  // the age: 23:59 seen at 00:01 already gets its date.
  const bool same_day = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
  std::strftime(buf, sizeof buf, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M", &then);
  return buf;
}

// Shows the two largest units and cuts the rest off without rounding: 3599 gives "59m59s", 3600
// "1h00m" and 90061 "1d01h". A negative duration shows as "0s".
std::string duration_text(std::int64_t s) {
  char buf[64];
  if (s < 0) s = 0;
  if (s < 60) std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  else if (s < 3600) std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  else if (s < 86400) std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600), static_cast<long long>(s % 3600 / 60));
  else std::snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(s / 86400), static_cast<long long>(s % 86400 / 3600));
  return buf;
}

// Two significant digits at least, never more than the microsecond.
std::string ms_text(double ms) {
  const double a = std::fabs(ms);
  // The decimals are chosen before rounding: 0.4567 gives "0.457 ms", 12.34 "12.3 ms" and 150.7
  // "151 ms", while 9.999 gives "10.00 ms".
  return fmt(ms, a < 1 ? 3 : a < 10 ? 2 : a < 100 ? 1 : 0, " ms");
}

std::string pct_text(double pct) {
  // A figure that would round to ".0" loses its decimal: 2.97 gives "3%", but 33.333 gives
  // "33.3%".
  return fmt(pct, std::fabs(pct - std::round(pct)) < 0.05 ? 0 : 1, "%");
}

// Steps are of 1000, not 1024: 999 stays "999 kbit/s", 1500 gives "1.5 Mbit/s" and 1000000 "1
// Gbit/s".
std::string rate_text(std::uint64_t kbit) {
  if (kbit >= 1000000) return fmt(kbit / 1e6, -1, " Gbit/s");
  if (kbit >= 1000) return fmt(kbit / 1e3, -1, " Mbit/s");
  return std::to_string(kbit) + " kbit/s";
}

std::string status_table(const std::vector<wan_view> &wans, std::int64_t now, bool colour) {
  const std::vector<column> &cols = columns();
  std::vector<std::vector<cell>> rows;
  std::vector<cell> head;
  for (const column &c : cols) head.push_back({c.title});
  rows.push_back(head);
  for (const wan_view &w : wans) rows.push_back(row_of(w, now));
  // The header row is measured with the others, so a column is at least as wide as its title.
  std::vector<size_t> width(cols.size(), 0);
  for (const auto &r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].text.size());
  std::string out;
  for (const auto &r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      std::string text = r[i].text;
      // Two spaces part the columns. The subtraction cannot go below zero, as width[i] is the
      // largest size in the column; the last column needs no padding.
      if (i + 1 < r.size()) text.append(width[i] - text.size() + 2, ' ');
      if (colour && r[i].colour) {
        // The padding stays outside the colour.
        const size_t n = r[i].text.size();
        text = std::string(r[i].colour) + text.substr(0, n) + "\033[0m" + text.substr(n);
      }
      line += text;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  std::string unknown;
  for (const column &c : cols) {
    bool any = false;
    // One WAN that lacks a column's members is enough to name the column, which is then named once
    // however many lack them.
    for (const wan_view &w : wans) any |= all_missing(w, c.members);
    if (any) unknown += (unknown.empty() ? "" : ", ") + std::string(c.title);
  }
  if (!unknown.empty()) out += "unknown (not in the daemon's state): " + unknown + "\n";
  return out;
}

Json::Value status_json(const std::vector<wan_view> &wans) {
  Json::Value doc(Json::objectValue);
  // Both references point into doc. jsoncpp keeps members in a map, so adding "summary" leaves
  // `list` valid.
  Json::Value &list = doc["wans"] = Json::Value(Json::arrayValue);
  Json::Value &sum = doc["summary"];
  // Zeroed first so that all four counts appear even without WANs, and because the isMember test
  // below takes these names as the known states.
  for (const char *s : {"online", "degraded", "offline", "unknown"}) sum[s] = 0;
  for (const wan_view &w : wans) {
    Json::Value j(Json::objectValue);
    j["ifname"] = w.ifname;
    j["port"] = opt(w.port);
    j["gateway"] = opt(w.gateway);
    j["state"] = opt(w.state);
    j["reason"] = opt(w.reason);
    j["since_s"] = opt(w.since_s);
    j["since_time"] = iso_time(w.since_epoch);
    j["rtt_avg_ms"] = opt(w.rtt_avg_ms);
    j["rtt_min_ms"] = opt(w.rtt_min_ms);
    j["rtt_max_ms"] = opt(w.rtt_max_ms);
    j["rtt_stddev_ms"] = opt(w.rtt_stddev_ms);
    j["jitter_ms"] = opt(w.jitter_ms);
    j["loss_pct"] = opt(w.loss_pct);
    j["probes_sent"] = opt(w.probes_sent);
    j["probes_lost"] = opt(w.probes_lost);
    j["link"] = opt(w.link());
    j["carrier"] = opt(w.carrier);
    j["operstate"] = opt(w.operstate);
    j["probe"] = opt(w.probe);
    j["rx_bps"] = opt(w.rx_bps);
    j["tx_bps"] = opt(w.tx_bps);
    j["shaping_rate_kbit"] = opt(w.shaping_rate_kbit);
    j["shaping_applied"] = opt(w.shaping_applied);
    j["shaping_reason"] = opt(w.shaping_reason);
    j["targets_up"] = opt(w.targets_up());
    j["targets_total"] = w.targets ? Json::Value(Json::UInt64(w.targets->size())) : Json::Value();
    j["targets_needed"] = opt(w.reliability);
    // Null says that the targets are not known, [] that there are none; the same split holds for
    // time_in_state_s.
    j["targets"] = Json::Value();
    if (w.targets) {
      j["targets"] = Json::Value(Json::arrayValue);
      for (const target_view &t : *w.targets) {
        Json::Value o(Json::objectValue);
        o["address"] = t.address;
        o["state"] = opt(t.state);
        o["since_s"] = opt(t.since_s);
        o["rtt_avg_ms"] = opt(t.rtt_avg_ms);
        o["jitter_ms"] = opt(t.jitter_ms);
        o["loss_pct"] = opt(t.loss_pct);
        o["probes_sent"] = opt(t.probes_sent);
        o["probes_lost"] = opt(t.probes_lost);
        j["targets"].append(o);
      }
    }
    j["state_changes"] = opt(w.state_changes);
    j["time_in_state_s"] = Json::Value();
    if (w.time_in_state_s) {
      j["time_in_state_s"] = Json::Value(Json::objectValue);
      for (const auto &[state, s] : *w.time_in_state_s) j["time_in_state_s"][state] = s;
    }
    j["last_change"] = Json::Value();
    if (w.last_change) {
      Json::Value &c = j["last_change"];
      c["from"] = opt(w.last_change->from);
      c["to"] = opt(w.last_change->to);
      c["reason"] = opt(w.last_change->reason);
      c["time_epoch_s"] = opt(w.last_change->time_s);
      c["time"] = iso_time(w.last_change->time_s);
    }
    // A null above can also mean that the daemon itself said null; this list names just the
    // members whose sources were missing.
    Json::Value &unknown = j["unknown"] = Json::Value(Json::arrayValue);
    for (const auto &[member, sources] : json_sources())
      if (all_missing(w, sources)) unknown.append(member);
    // append copies j, so it has to be complete by now.
    list.append(j);
    // A state outside the four names is counted as "unknown", so the counts always add up to the
    // number of WANs.
    const std::string s = w.state && sum.isMember(*w.state) ? *w.state : "unknown";
    sum[s] = sum[s].asInt() + 1;
  }
  return doc;
}

std::string json_text(const Json::Value &doc, bool one_line) {
  Json::StreamWriterBuilder b;
  b["indentation"] = one_line ? "" : "  ";
  // With "decimal" the 3 counts places after the point, not significant digits: 12.34567 is
  // written as 12.346, not 12.3.
  b["precision"] = 3;
  b["precisionType"] = "decimal";
  return Json::writeString(b, doc) + "\n";
}

}  // namespace velto::wanctl
