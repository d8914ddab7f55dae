// Scripted implementation of the WAN setup library for tests; the script and journal formats are
// in veltosetup_double.h.
#include "veltosetup_double.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "logstream.h"

using namespace velto::setup;

// What one object remembers between calls. The name alone picks the script entry that serves it;
// gateway, bandwidth and debug only feed the state that get_state builds when none is scripted.
struct WmObj::Impl {
  unsigned long id;
  std::string name;
  std::string gateway;
  unsigned long bandwidth;
  int debug = 0;
};

namespace {

using codes = std::vector<int>;

// The has_ flags tell a scripted empty text or JSON null from a member that was left out, which
// gets the default.
struct object_script {
  std::map<std::string, codes> results;  // by operation
  bool has_slave = false;
  std::string slave;
  bool has_state = false;
  Json::Value state;
  std::map<std::string, std::string> throws;  // by operation
};

struct info_script {
  codes result;
  // Starts as an empty object, since a default Json::Value is null and the journal would then show
  // "null" instead of "{}".
  Json::Value map{Json::objectValue};
  bool throws = false;
  std::string message;
  int wait_ms = 0;             // before the answer, as a slow read
  bool wait_whole = false;     // a signal does not cut the wait short
};

struct call_script {
  codes result;
  std::map<int, codes> ports;
  bool throws = false;
  std::string message;
};

struct script {
  std::unordered_map<std::string, object_script> objects;
  bool has_default_object = false;
  object_script default_object;
  info_script wan_info;
  // An entry here replaces wan_info whole for its path; nothing is merged. If wan_info waits 200
  // ms and the entry has only a map, that path answers at once.
  std::map<std::string, info_script> wan_info_paths;
  call_script nexthop;
  call_script rglink;
  bool fixed_time = false;
  std::string time;
  std::string file_size;
  bool journal = true;
};

const std::set<std::string> object_operations = {
    "create", "start", "get_dev", "get_slave", "get_state", "reload_nf_condition",
    "reset_bandwidth", "setup_dbg"};
// The get_ operations are absent because they return text or JSON: a script can make them throw
// but cannot give them a code.
const std::set<std::string> coded_operations = {"create", "start", "reset_bandwidth",
                                                "reload_nf_condition", "setup_dbg"};

// The exception reaches the caller of veltosetup_double_load, but ends the process when the script
// came from the file read in hold(). Callers build `where` as a path such as
// "objects.wan0.throw.start".
[[noreturn]] void refuse(const std::string &where, const std::string &why) {
  throw std::invalid_argument("veltosetup double script: " + where + ": " + why);
}

// Catches misspelt members: "strat" for "start" would otherwise be ignored, and the call would
// quietly succeed with 0. The object check comes first because member names can only be listed on
// an object.
void only_members(const Json::Value &v, const std::string &where,
                  const std::set<std::string> &allowed) {
  if (!v.isObject()) refuse(where, "not an object");
  for (const auto &name : v.getMemberNames())
    if (!allowed.count(name)) refuse(where, "unknown member \"" + name + "\"");
}

// A single 7 becomes {7}, and [0, -1] stays a sequence of two. An empty array is refused, so empty
// codes only ever mean that the script gave none.
codes parse_codes(const Json::Value &v, const std::string &where) {
  codes out;
  if (v.isInt()) {
    out.push_back(v.asInt());
  } else if (v.isArray() && !v.empty()) {
    for (const auto &c : v) {
      if (!c.isInt()) refuse(where, "not an integer");
      out.push_back(c.asInt());
    }
  } else {
    refuse(where, "not an integer or a non-empty array of integers");
  }
  return out;
}

std::string parse_text(const Json::Value &v, const std::string &where) {
  if (!v.isString()) refuse(where, "not a text");
  return v.asString();
}

object_script parse_object(const Json::Value &v, const std::string &where) {
  std::set<std::string> allowed = coded_operations;
  allowed.insert({"slave", "state", "throw"});
  only_members(v, where, allowed);
  object_script o;
  for (const auto &op : coded_operations)
    if (v.isMember(op)) o.results[op] = parse_codes(v[op], where + "." + op);
  if (v.isMember("slave")) {
    o.has_slave = true;
    o.slave = parse_text(v["slave"], where + ".slave");
  }
  if (v.isMember("state")) {
    o.has_state = true;
    o.state = v["state"];
  }
  if (v.isMember("throw")) {
    only_members(v["throw"], where + ".throw", object_operations);
    for (const auto &op : v["throw"].getMemberNames())
      o.throws[op] = parse_text(v["throw"][op], where + ".throw." + op);
  }
  return o;
}

// `top` is true only for wan_info itself; entries under "paths" are parsed with false, so they
// cannot hold "paths" of their own.
info_script parse_info(const Json::Value &v, const std::string &where, bool top) {
  std::set<std::string> allowed = {"result", "map", "throw", "wait_ms", "wait_whole"};
  if (top) allowed.insert("paths");
  only_members(v, where, allowed);
  info_script i;
  if (v.isMember("result")) i.result = parse_codes(v["result"], where + ".result");
  if (v.isMember("map")) {
    if (!v["map"].isObject()) refuse(where + ".map", "not an object");
    i.map = v["map"];
  }
  if (v.isMember("throw")) {
    i.throws = true;
    i.message = parse_text(v["throw"], where + ".throw");
  }
  if (v.isMember("wait_ms")) {
    if (!v["wait_ms"].isInt() || v["wait_ms"].asInt() < 0) refuse(where + ".wait_ms", "not a count");
    i.wait_ms = v["wait_ms"].asInt();
  }
  if (v.isMember("wait_whole")) i.wait_whole = v["wait_whole"].asBool();
  return i;
}

call_script parse_call(const Json::Value &v, const std::string &where, bool ports) {
  std::set<std::string> allowed = {"result", "throw"};
  if (ports) allowed.insert("ports");
  only_members(v, where, allowed);
  call_script c;
  if (v.isMember("result")) c.result = parse_codes(v["result"], where + ".result");
  if (v.isMember("throw")) {
    c.throws = true;
    c.message = parse_text(v["throw"], where + ".throw");
  }
  if (v.isMember("ports")) {
    if (!v["ports"].isObject()) refuse(where + ".ports", "not an object");
    for (const auto &key : v["ports"].getMemberNames()) {
      char *end = nullptr;
      long port = strtol(key.c_str(), &end, 10);
      // For "500x" strtol stops at the 'x', which is refused. An empty key also leaves `end` at
      // the terminator, so it needs its own test.
      if (key.empty() || *end != '\0') refuse(where + ".ports", "\"" + key + "\" is no number");
      c.ports[static_cast<int>(port)] = parse_codes(v["ports"][key], where + ".ports." + key);
    }
  }
  return c;
}

// Builds a local script and touches no shared state. A refusal therefore leaves the current script
// as it was, and hold() can call this with the lock already taken.
script parse_script(const std::string &text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
    refuse("text", "not JSON: " + errors);
  only_members(root, "root", {"objects", "wan_info", "nexthop", "rglink", "log", "journal"});
  script s;
  if (root.isMember("objects")) {
    const Json::Value &objects = root["objects"];
    if (!objects.isObject()) refuse("objects", "not an object");
    for (const auto &name : objects.getMemberNames()) {
      object_script o = parse_object(objects[name], "objects." + name);
      // Kept apart from the named entries, because object_for falls back to it only when the name
      // has no entry. A named entry takes nothing from it.
      if (name == "*") {
        s.has_default_object = true;
        s.default_object = std::move(o);
      } else {
        s.objects[name] = std::move(o);
      }
    }
  }
  if (root.isMember("wan_info")) {
    const Json::Value &w = root["wan_info"];
    s.wan_info = parse_info(w, "wan_info", true);
    if (w.isMember("paths")) {
      if (!w["paths"].isObject()) refuse("wan_info.paths", "not an object");
      for (const auto &path : w["paths"].getMemberNames())
        s.wan_info_paths[path] = parse_info(w["paths"][path], "wan_info.paths." + path, false);
    }
  }
  if (root.isMember("nexthop")) s.nexthop = parse_call(root["nexthop"], "nexthop", false);
  if (root.isMember("rglink")) s.rglink = parse_call(root["rglink"], "rglink", true);
  if (root.isMember("log")) {
    const Json::Value &l = root["log"];
    only_members(l, "log", {"time", "check_file_size"});
    if (l.isMember("time")) {
      s.fixed_time = true;
      s.time = parse_text(l["time"], "log.time");
    }
    if (l.isMember("check_file_size"))
      s.file_size = parse_text(l["check_file_size"], "log.check_file_size");
  }
  if (root.isMember("journal")) {
    if (!root["journal"].isBool()) refuse("journal", "not true or false");
    s.journal = root["journal"].asBool();
  }
  return s;
}

// `lock` guards every other member. It is not recursive, so a function that has called hold() must
// not call it again before letting go; the helpers below rely on their caller's lock instead.
struct double_state {
  std::mutex lock;
  bool loaded = false;
  script current;
  std::map<std::string, std::size_t> calls;  // "NAME\nOPERATION" or "OPERATION": calls so far
  std::vector<std::string> journal;
  int journal_fd = -1;
  bool journal_opened = false;
  unsigned long next_id = 1;
  std::set<unsigned long> live;
  std::vector<std::thread::id> object_threads;  // of every object made or destroyed, in order
};

// Never destroyed: the daemon may delete objects while statics are torn down.
double_state &state() {
  // A local static is built once even when several threads arrive together.
  static double_state *d = new double_state;
  return *d;
}

// Takes the state's lock and reads the script file once.
std::unique_lock<std::mutex> hold() {
  double_state &d = state();
  std::unique_lock<std::mutex> lk(d.lock);
  if (!d.journal_opened) {
    // Set before the attempt, so a failed open is not retried: the descriptor stays -1 and the
    // journal is kept in memory only.
    d.journal_opened = true;
    if (const char *path = getenv("VELTO_SETUP_JOURNAL"); path && *path)
      d.journal_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (!d.loaded) {
    // Set even when no script file is named, so a later change of the variable has no effect.
    // veltosetup_double_load also comes through here, so the file is read once before its script
    // is replaced.
    d.loaded = true;
    if (const char *path = getenv("VELTO_SETUP_SCRIPT"); path && *path) {
      std::ifstream in(path);
      std::ostringstream text;
      text << in.rdbuf();
      try {
        if (!in) throw std::invalid_argument(std::string("cannot read ") + path);
        d.current = parse_script(text.str());
      } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        abort();  // a test whose script is broken must not pass by accident
      }
    }
  }
  return lk;
}

// Call with the lock held.
void record(const std::string &line) {
  double_state &d = state();
  // With the journal off, neither the memory copy nor the file gets the line. Call counts and
  // object ids still advance.
  if (!d.current.journal) return;
  d.journal.push_back(line);
  if (d.journal_fd >= 0) {
    std::string out = line + "\n";
    ssize_t n = write(d.journal_fd, out.data(), out.size());
    (void)n;
  }
}

std::string quote(const std::string &text) { return Json::valueToQuotedString(text.c_str()); }

std::string compact(const Json::Value &v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

// Gives the code for this call and advances the count under `key`. With {0, -1} the first call has
// n = 0 and gets 0, the second gets -1, and the third has min(2, 1) = 1 and gets -1 again. No
// codes means success.
int next_code(const codes &c, const std::string &key) {
  std::size_t n = state().calls[key]++;
  if (c.empty()) return 0;
  return c[std::min(n, c.size() - 1)];
}

// The pointer leads into the current script, so it holds only while the lock is held: a load or
// reset replaces what it points to. Null means no entry, and callers then use their defaults.
const object_script *object_for(const std::string &name) {
  const script &s = state().current;
  auto it = s.objects.find(name);
  if (it != s.objects.end()) return &it->second;
  return s.has_default_object ? &s.default_object : nullptr;
}

// Journals "call throws" and throws when the script says so. Call with the lock held.
void maybe_throw(const object_script *o, const std::string &op, const std::string &call) {
  if (!o) return;
  auto it = o->throws.find(op);
  if (it == o->throws.end()) return;
  // Journalled before throwing, as nothing after the throw runs. Unwinding releases the caller's
  // lock, and no code is used up, because callers ask for one only after this check.
  record(call + " throws " + quote(it->second));
  throw std::runtime_error(it->second);
}

// Counts run by interface name, not by object or script entry. With "*" giving start [0, -1], the
// first start of wan0 and of wan1 both return 0, while two objects named wan0 share one sequence.
int object_code(const std::string &name, const std::string &op) {
  static const codes none;
  const object_script *o = object_for(name);
  const codes *c = &none;
  if (o) {
    auto it = o->results.find(op);
    if (it != o->results.end()) c = &it->second;
  }
  return next_code(*c, name + "\n" + op);
}

std::string object_call(const WmObj::Impl &impl, const std::string &op, const std::string &args) {
  return "#" + std::to_string(impl.id) + "." + op + "(" + args + ")";
}

// The common path of the int-returning object operations.
int coded_call(const WmObj::Impl &impl, const std::string &op, const std::string &args) {
  std::string call = object_call(impl, op, args);
  // A scripted throw wins over a scripted code for the same operation.
  maybe_throw(object_for(impl.name), op, call);
  int rc = object_code(impl.name, op);
  record(call + " = " + std::to_string(rc));
  return rc;
}

std::string slave_of(const WmObj::Impl &impl) {
  const object_script *o = object_for(impl.name);
  return o && o->has_slave ? o->slave : impl.name;
}

// `port` chooses the codes and `key` chooses the count, so ports that share the general result
// still step through it separately. With [0, -1], the first test on port 500 and the first on port
// 501 both give 0.
int call_code(const call_script &c, int port, const std::string &call, const std::string &key) {
  if (c.throws) {
    record(call + " throws " + quote(c.message));
    throw std::runtime_error(c.message);
  }
  auto it = c.ports.find(port);
  int rc = next_code(it != c.ports.end() ? it->second : c.result, key);
  record(call + " = " + std::to_string(rc));
  return rc;
}

}  // namespace

void veltosetup_double_load(const std::string &json) {
  // Parsed before taking the lock, so an invalid script throws with nothing changed. On success
  // the sequences start again, but the journal and the object ids carry on.
  script s = parse_script(json);
  auto lk = hold();
  double_state &d = state();
  d.current = std::move(s);
  d.calls.clear();
}

void veltosetup_double_reset() {
  auto lk = hold();
  double_state &d = state();
  // A default script has the journal switched on, so recording resumes after a script that had
  // turned it off. Lines already written to the journal file stay there.
  d.current = script();
  d.calls.clear();
  d.journal.clear();
  d.object_threads.clear();
  d.next_id = 1;
}

std::vector<std::string> veltosetup_double_journal() {
  auto lk = hold();
  // The copy is made before the lock is released, so the caller can read it while other threads go
  // on recording.
  return state().journal;
}

std::vector<std::thread::id> veltosetup_double_object_threads() {
  auto lk = hold();
  return state().object_threads;
}

std::vector<unsigned long> veltosetup_double_live() {
  auto lk = hold();
  return std::vector<unsigned long>(state().live.begin(), state().live.end());
}

// Takes ownership of impl; the destructor deletes it.
WmObj::WmObj(Impl *impl) : impl_(impl) {}

WmObj::~WmObj() {
  {
    // The inner block releases the lock before the delete. The id is read from impl_ here, so the
    // delete has to come last.
    auto lk = hold();
    state().live.erase(impl_->id);
    state().object_threads.push_back(std::this_thread::get_id());
    record("#" + std::to_string(impl_->id) + ".~WmObj()");
  }
  delete impl_;
}

// Checks run in a fixed order: scripted throw, scripted code, then a null `obj`. A null `obj`
// therefore still uses up a code, and a scripted failure is returned ahead of VS_EINVAL.
int Create_wm_obj(WmObj **obj, std::string ifname, std::string gateway, unsigned long bandwidth) {
  auto lk = hold();
  double_state &d = state();
  std::string call = "Create_wm_obj(" + quote(ifname) + "," + quote(gateway) + "," +
                     std::to_string(bandwidth) + ")";
  maybe_throw(object_for(ifname), "create", call);
  int rc = object_code(ifname, "create");
  if (rc != 0 || !obj) {
    record(call + " = " + std::to_string(rc != 0 ? rc : VS_EINVAL));
    return rc != 0 ? rc : VS_EINVAL;
  }
  auto impl = std::make_unique<WmObj::Impl>();
  // Ids are given only to objects that are really made. If the first create fails and the second
  // succeeds, the second is #1.
  impl->id = d.next_id++;
  // The strings may be moved from now on: the journal text and both script lookups have already
  // used ifname.
  impl->name = std::move(ifname);
  impl->gateway = std::move(gateway);
  impl->bandwidth = bandwidth;
  d.live.insert(impl->id);
  d.object_threads.push_back(std::this_thread::get_id());
  record(call + " = 0 #" + std::to_string(impl->id));
  *obj = new WmObj(impl.release());
  return 0;
}

int WmObj::start() {
  auto lk = hold();
  return coded_call(*impl_, "start", "");
}

std::string WmObj::get_dev() {
  auto lk = hold();
  std::string call = object_call(*impl_, "get_dev", "");
  maybe_throw(object_for(impl_->name), "get_dev", call);
  record(call + " = " + quote(impl_->name));
  return impl_->name;
}

std::string WmObj::get_slave() {
  auto lk = hold();
  std::string call = object_call(*impl_, "get_slave", "");
  maybe_throw(object_for(impl_->name), "get_slave", call);
  std::string slave = slave_of(*impl_);
  record(call + " = " + quote(slave));
  return slave;
}

Json::Value WmObj::get_state() {
  auto lk = hold();
  std::string call = object_call(*impl_, "get_state", "");
  const object_script *o = object_for(impl_->name);
  maybe_throw(o, "get_state", call);
  Json::Value st;
  if (o && o->has_state) {
    st = o->state;
  } else {
    // Indexing a null value by name turns it into an object, so the default state has one member,
    // the interface name.
    Json::Value &s = st[impl_->name];
    s["slave"] = slave_of(*impl_);
    s["gateway"] = impl_->gateway;
    s["bandwidth"] = Json::UInt64(impl_->bandwidth);
    s["debug"] = impl_->debug;
  }
  // Tested here as well as in record(), to spare the cost of writing out the whole state when
  // nobody keeps it.
  if (state().current.journal) record(call + " = " + compact(st));
  return st;
}

int WmObj::reload_nf_condition() {
  auto lk = hold();
  return coded_call(*impl_, "reload_nf_condition", "");
}

int WmObj::reset_bandwidth(unsigned long bandwidth) {
  auto lk = hold();
  int rc = coded_call(*impl_, "reset_bandwidth", std::to_string(bandwidth));
  // The new value is kept only on success, so after a scripted failure the default state still
  // shows the old bandwidth.
  if (rc == 0) impl_->bandwidth = bandwidth;
  return rc;
}

int WmObj::setup_dbg(int level) {
  auto lk = hold();
  int rc = coded_call(*impl_, "setup_dbg", std::to_string(level));
  // Kept whatever code the script returns, unlike the bandwidth above.
  impl_->debug = level;
  return rc;
}

namespace {
// Sleeps; false when a signal cut the sleep short and `whole` is not set.
bool slow_read(int ms, bool whole) {
  // Splits milliseconds for nanosleep, whose nanoseconds must stay below one second: 1500 becomes
  // 1 s and 500000000 ns.
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into `left`, so after a signal the loop goes on with
  // the remainder and not the full wait.
  while (nanosleep(&left, &left) != 0) {
    if (errno != EINTR || !whole) return false;
  }
  return true;
}
}  // namespace

int get_available_wan_info(std::unordered_map<std::string, Json::Value> &out, std::string path,
                           int flags) {
  int wait_ms = 0;
  bool wait_whole = false;
  {
    // Only the wait settings are copied out under the lock, which is then released. Holding it
    // through the sleep would block every other call to the double for that time.
    auto lk = hold();
    auto p = state().current.wan_info_paths.find(path);
    const info_script &info =
        p != state().current.wan_info_paths.end() ? p->second : state().current.wan_info;
    wait_ms = info.wait_ms;
    wait_whole = info.wait_whole;
  }
  if (wait_ms > 0 && !slow_read(wait_ms, wait_whole)) {
    // An interrupted read uses up no code and leaves `out` as the caller passed it.
    auto lk = hold();
    record("get_available_wan_info(" + quote(path) + "," + std::to_string(flags) + ") interrupted");
    return -1;
  }
  auto lk = hold();
  const script &s = state().current;
  // Cleared before the throw and the failure code, so both leave the caller an empty map and not
  // old entries.
  out.clear();
  std::string call = "get_available_wan_info(" + quote(path) + "," + std::to_string(flags) + ")";
  // Looked up afresh, because a load or reset during the unlocked wait may have replaced the
  // script and left the first reference dangling.
  auto p = s.wan_info_paths.find(path);
  const info_script &info = p != s.wan_info_paths.end() ? p->second : s.wan_info;
  if (info.throws) {
    record(call + " throws " + quote(info.message));
    throw std::runtime_error(info.message);
  }
  // The count belongs to the path asked for, even when the general entry serves it. With result
  // [0, -1], the first read of each such path succeeds.
  int rc = next_code(info.result, "wan_info\n" + path);
  if (rc != 0) {
    record(call + " = " + std::to_string(rc));
    return rc;
  }
  for (const auto &key : info.map.getMemberNames()) out.emplace(key, info.map[key]);
  record(call + " = 0 " + compact(info.map));
  return 0;
}

// A scripted failure has no file to name.
std::string get_wan_info_error() { return {}; }

int Start_nexthop_udp_test() {
  auto lk = hold();
  // Port 0 is a filler: "ports" is refused for nexthop, so the lookup finds nothing and the
  // general result applies.
  return call_code(state().current.nexthop, 0, "Start_nexthop_udp_test()", "nexthop");
}

int Start_rglink_ping_test(int port) {
  auto lk = hold();
  return call_code(state().current.rglink, port,
                   "Start_rglink_ping_test(" + std::to_string(port) + ")",
                   "rglink\n" + std::to_string(port));
}

// Not journalled: the journals of shutdown end with the next-hop stop, as they always did.
void Stop_rglink_ping_tests() {}
void Stop_wan_hooks() {}

void Stop_nexthop_udp_test() {
  auto lk = hold();
  record("Stop_nexthop_udp_test()");
}

void reopen_setup_logger(std::string path) {
  {
    // The block ends the state lock before the log stream is reopened, so the double's lock is not
    // held during that work.
    auto lk = hold();
    record("reopen_setup_logger(" + quote(path) + ")");
  }
  reopen(path);
}

std::string check_file_size(std::string path) {
  auto lk = hold();
  return state().current.file_size;
}

std::string get_cur_time() {
  auto lk = hold();
  const script &s = state().current;
  // The flag, not the text, decides, so a script can fix the time as an empty text.
  return s.fixed_time ? s.time : local_time_stamp();
}

bool does_file_exist(std::string &path) {
  // Asks the real file system; the script has no say in this answer. It runs before the lock is
  // taken, which is needed only for the journal.
  bool exists = file_exists(path);
  auto lk = hold();
  record("does_file_exist(" + quote(path) + ") = " + (exists ? "true" : "false"));
  return exists;
}

// The double makes no state changes: no receiver is ever called.
void set_wm_change_receiver(wm_change_receiver, void *) {}

// The double reads no device information: a walk changes nothing, and is not journalled.
void wm_condition_walk_begin(void) {}
void wm_condition_walk_end(void) {}

void setup_log_limit(std::uint64_t max_bytes) {
  // The limit is only journalled, so a test can see the value passed; nothing here applies it to
  // the log.
  auto lk = hold();
  record("setup_log_limit(" + std::to_string(max_bytes) + ")");
}
