/*
 * Calls the monitor daemon over the bus and turns each outcome into an exit code with a message,
 * and keeps an optional subscription that tells its holder when the shown state may be stale. The
 * subscription functions are looked up by name at run time, so a feed has to be available and
 * opened before fd() and drain() have anything to work on. Events are only a signal here: the
 * state itself comes from fetch_state().
 */
#include "daemon.h"

#include <ctlbus.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <ctime>

#include "render.h"

namespace velto::wanctl {
namespace {

// The subscription calls, when the bus library has them.
struct sub_api {
  // decltype takes just the declared type, so these members make no link-time reference to the bus
  // functions.
  decltype(&cbus_subscribe) subscribe = nullptr;
  decltype(&cbus_sub_fd) fd = nullptr;
  decltype(&cbus_sub_next) next = nullptr;
  decltype(&cbus_sub_close) close = nullptr;
  bool complete() const { return subscribe && fd && next && close; }
};

// Looked up once, at the first call, and then kept; a name dlsym does not find stays null, which
// makes complete() false.
const sub_api &subs() {
  static const sub_api api = [] {
    sub_api a;
    a.subscribe = reinterpret_cast<decltype(&cbus_subscribe)>(dlsym(RTLD_DEFAULT, "cbus_subscribe"));
    a.fd = reinterpret_cast<decltype(&cbus_sub_fd)>(dlsym(RTLD_DEFAULT, "cbus_sub_fd"));
    a.next = reinterpret_cast<decltype(&cbus_sub_next)>(dlsym(RTLD_DEFAULT, "cbus_sub_next"));
    a.close = reinterpret_cast<decltype(&cbus_sub_close)>(dlsym(RTLD_DEFAULT, "cbus_sub_close"));
    return a;
  }();
  return api;
}

// Whether an event may change what is shown of the interfaces `names` (every one when empty): a
// frame that only reports lost events, or data without a readable "ifname", may.
bool concerns(const cbus_event &ev, const std::set<std::string> &names) {
  if (names.empty() || ev.name[0] == '\0' || ev.dropped) return true;
  Json::Value data;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  // isObject() has to come before the lookup: jsoncpp's operator[] with a key fails on an array or
  // a number.
  if (!reader->parse(ev.data, ev.data + ev.len, &data, &errors) || !data.isObject() || !data["ifname"].isString())
    return true;
  return names.count(data["ifname"].asString()) > 0;
}

// The result includes the surrounding quotes, so wan0 becomes "wan0" and goes into the request
// body as it is.
std::string escape_json(const std::string &s) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, Json::Value(s));
}

}  // namespace

fetch_result fetch_state(const std::string &ifname, int timeout_ms) {
  fetch_result r;
  const std::string body = ifname.empty() ? "" : "{\"ifname\": " + escape_json(ifname) + "}";
  char *reply = nullptr;
  size_t len = 0;
  const int status = cbus_call(kService, "Show_monitor_iface", body.empty() ? nullptr : body.data(), body.size(),
                               timeout_ms, &reply, &len);
  r.now = static_cast<std::int64_t>(std::time(nullptr));
  if (status != CBUS_OK) {
    r.exit = status == CBUS_ERR_INVALID ? kExitUsage : status == CBUS_ERR_NOMEM ? kExitFailure : kExitNoDaemon;
    r.error = std::string("the WAN monitor daemon does not answer: ") + cbus_strerror(status);
    return r;
  }
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  const bool parsed = reader->parse(reply, reply + len, &r.reply, &errors);
  // The parsed value holds its own copies, so the buffer is released here, before the paths for
  // good and bad replies part.
  std::free(reply);
  if (!parsed || !r.reply.isObject()) {
    r.exit = kExitFailure;
    r.error = "the daemon's reply is not a JSON object";
    return r;
  }
  // A reply without "error": nothing matched (or nothing is monitored).
  if (!r.reply.isMember("error")) {
    r.exit = kExitNotFound;
    r.error = ifname.empty() ? "no WAN interface is monitored" : ifname + ": not a monitored WAN interface";
  } else if (!r.reply["error"].isInt() || r.reply["error"].asInt() != 0) {
    r.exit = kExitFailure;
    r.error = "the daemon answered with error " + r.reply["error"].toStyledString();
    while (!r.error.empty() && r.error.back() == '\n') r.error.pop_back();
  }
  return r;
}

event_feed::event_feed() : available_(subs().complete()) {}

event_feed::~event_feed() { close_sub(); }

bool event_feed::open(int timeout_ms) {
  if (sub_) return true;
  if (!available_) return false;
  cbus_sub *s = nullptr;
  // Every event of the service: its wan.state and wan.link ones both redraw.
  if (subs().subscribe(kService, "", timeout_ms, &s) != CBUS_OK) return false;
  sub_ = s;
  return true;
}

int event_feed::fd() const { return sub_ ? subs().fd(static_cast<cbus_sub *>(sub_)) : -1; }

bool event_feed::drain(const std::set<std::string> &names) {
  bool any = false;
  while (sub_) {
    cbus_event ev;
    const int status = subs().next(static_cast<cbus_sub *>(sub_), 0, &ev);
    if (status == CBUS_OK) {
      // Once any is true the remaining events are still taken, but no longer parsed.
      any = any || concerns(ev, names);
      continue;
    }
    // A timeout only means that nothing more is waiting and leaves the subscription open; every
    // other status ends it.
    if (status != CBUS_ERR_TIMEOUT) {
      close_sub();
      any = true;  // the daemon went: that is news as well
    }
    break;
  }
  return any;
}

void event_feed::close_sub() {
  if (sub_) subs().close(static_cast<cbus_sub *>(sub_));
  // Cleared so that the destructor cannot close the same subscription again after drain() did, and
  // so that open() subscribes anew.
  sub_ = nullptr;
}

}  // namespace velto::wanctl
