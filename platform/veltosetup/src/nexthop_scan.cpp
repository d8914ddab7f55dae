// The next-hop scan: UDP probes with a growing TTL towards the default gateway, or a target of
// the device information, and the ICMP answers read from the socket's error queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <sstream>
#include <system_error>

#include <velto/paths.h>
#include <veltosetup.h>

#include "datagram.h"
#include "device_reading.h"
#include "icmp.h"
#include "linktest.h"
#include "netdev.h"
#include <velto/quiet_thread.h>

using namespace velto::setup;

namespace {

// The destination port carries the hop number: hop 1 is sent to 33434, hop 3 to 33436. read_answer
// turns the port back into the hop, so both sides must use the same formula.
constexpr int kFirstPort = 33434;

const std::string kNexthopResultPath = VELTO_RUN_DIR "/nexthop_test.json";

// The lowest-metric IPv4 default route with a gateway, from /proc/net/route.
bool default_gateway(in_addr &gw) {
  const int fd = open("/proc/net/route", O_RDONLY | O_CLOEXEC);  // nothing inherits it
  // Once open, the buffer owns fd and closes it on return; only when it did not open is the
  // descriptor closed by hand.
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in);
  if (!file.is_open()) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::istream routes(&file);
  std::string line;
  // The first line holds the column titles.
  std::getline(routes, line);
  bool found = false;
  unsigned long best = 0;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string ifname;
    unsigned long dest, gateway, flags, refcnt, use, metric, mask;
    // Destination, gateway, flags and mask are hexadecimal while refcnt, use and metric are
    // decimal, so the base is switched twice within the line. A line that does not parse is
    // skipped.
    if (!(fields >> ifname >> std::hex >> dest >> gateway >> flags >> std::dec >> refcnt >> use >>
          metric >> std::hex >> mask))
      continue;
    const unsigned long up_gateway = 0x1 | 0x2;  // RTF_UP | RTF_GATEWAY
    if (dest != 0 || mask != 0 || (flags & up_gateway) != up_gateway) continue;
    // Strictly less, so of two default routes with the same metric the one listed first wins.
    if (!found || metric < best) {
      gw.s_addr = static_cast<in_addr_t>(gateway);  // the file holds it in network order
      best = metric;
      found = true;
    }
  }
  return found;
}

// Reads one queued ICMP answer to a probe: the probe's hop, the ICMP type and code, the sender.
bool read_answer(int sock, int &hop, int &type, int &code, in_addr &from) {
  datagram<64, 512, sockaddr_in> d;
  if (d.receive(sock, MSG_ERRQUEUE) < 0) {
    recv(sock, d.data, sizeof d.data, MSG_DONTWAIT);  // a datagram, not an answer: drop it
    return false;
  }
  // The extended error comes as a control message beside the datagram; other control messages are
  // passed over.
  for (cmsghdr *c = CMSG_FIRSTHDR(&d.msg); c; c = CMSG_NXTHDR(&d.msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err err;
    // Copied out with memcpy because the control data need not be aligned for the struct. The
    // address of the ICMP sender lies right behind the error in the same message.
    memcpy(&err, CMSG_DATA(c), sizeof err);
    sockaddr_in offender;
    memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err *>(CMSG_DATA(c))),
           sizeof offender);
    // For a message from the error queue the kernel gives the probe's original destination as the
    // address, not the router that answered. Port 33436 thus gives 33436 - 33434 + 1 = hop 3.
    hop = ntohs(d.sender.sin_port) - kFirstPort + 1;
    if (err.ee_origin == SO_EE_ORIGIN_ICMP) {
      type = err.ee_type;
      code = err.ee_code;
    } else {
      type = ICMP_DEST_UNREACH;  // a local error, e.g. the neighbour did not resolve
      code = ICMP_HOST_UNREACH;
    }
    from = offender.sin_addr;
    return true;
  }
  return false;
}

std::string icmp_name(int type, int code) {
  if (type == ICMP_TIME_EXCEEDED) return "time exceeded";
  if (type == ICMP_DEST_UNREACH && code == ICMP_PORT_UNREACH) return "port unreachable";
  return "type " + std::to_string(type) + " code " + std::to_string(code);
}

// Where the next-hop scan goes: the "nexthop" member of the device information, else the
// default gateway.
struct nexthop_plan {
  in_addr target{};
  bool is_gateway = true;  // no target given: the default gateway
  int max_hops = kDefaultNexthopHops;
};

// Fills plan only when everything was read well; without a device information file it keeps its
// defaults, the gateway and kDefaultNexthopHops. Both the reading as a whole and its nexthop
// member carry a result code, and the first failure is returned.
int nexthop_config(nexthop_plan &plan) {
  reading_ptr r;
  int rc = current_reading(r);
  if (rc == VS_ENOENT) return VS_OK;  // no file: nothing configured
  if (rc != VS_OK) return rc;
  if (r->rc != VS_OK) return r->rc;
  const device_reading::nexthop_setting &n = r->nexthop;
  if (n.rc != VS_OK) return n.rc;
  plan.target = n.target;
  plan.is_gateway = n.is_gateway;
  plan.max_hops = n.max_hops;
  return VS_OK;
}

// What one probe of the scan came to.
struct hop_answer {
  // Look at kind first: type and code are also written by late answers to earlier hops, so they
  // mean something only when kind is answered.
  enum outcome { none, answered, stopped, not_sent } kind = none;
  int type = 0;
  int code = 0;
  std::string sender;
  std::string error;  // not_sent: why
};

// Sends the probe of hop ttl and waits up to kAnswerWait for its answer; answers to earlier
// probes that come late are dropped.
hop_answer probe_hop(run &r, in_addr target, int ttl) {
  hop_answer a;
  // The TTL belongs to the socket, so it must be set before each send; the router at which it runs
  // out reports time exceeded.
  setsockopt(r.sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target;
  to.sin_port = htons(static_cast<uint16_t>(kFirstPort + ttl - 1));
  if (sendto(r.sock, "velto", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
    a.kind = hop_answer::not_sent;
    a.error = strerror(errno);
    return a;
  }
  // Fixed once, before the loop: late answers from earlier hops use up this wait but cannot
  // lengthen it.
  const test_clock::time_point deadline = test_clock::now() + kAnswerWait;
  while (true) {
    // Negative means the run was asked to stop, zero that the deadline passed, which leaves kind
    // at none.
    int w = r.wait(deadline);
    if (w < 0) a.kind = hop_answer::stopped;
    if (w <= 0) return a;
    int got = 0;
    in_addr from{};
    // While hop 4 is being probed, a late answer for hop 3 gives got = 3 and is dropped here, so
    // it is never listed under the wrong hop.
    if (!read_answer(r.sock, got, a.type, a.code, from) || got != ttl) continue;
    a.kind = hop_answer::answered;
    a.sender = ntoa(from);
    return a;
  }
}

void nexthop_scan(run *r, nexthop_plan plan) {
  const std::string target = ntoa(plan.target);
  const std::string what = (plan.is_gateway ? "gateway " : "target ") + target;
  Json::Value doc(Json::objectValue);
  doc["state"] = "running";
  doc["target"] = target;
  doc["target_is_gateway"] = plan.is_gateway;
  doc["max_hops"] = plan.max_hops;
  doc["hops"] = Json::Value(Json::arrayValue);
  doc["next_active_hop"] = Json::Value(Json::nullValue);
  doc["reached"] = false;
  doc["started"] = unix_now();
  // Written before the first probe, so that a reader finds the scan running; the hops gathered in
  // doc are handed on when the run ends.
  write_result(kNexthopResultPath, doc);
  log_line(log_level::debug, "nexthop test: probing " +
                                 std::string(plan.is_gateway ? "default gateway " : "target ") +
                                 target);
  std::string next_hop;
  std::string outcome;
  // Error unless the target is reached; the one branch that sees port unreachable lowers it.
  log_level level = log_level::error;
  // A non-empty outcome ends the scan, so a branch that settles the result just sets it. Silent
  // hops and time exceeded leave it empty and the next TTL is tried.
  for (int ttl = 1; ttl <= plan.max_hops && outcome.empty(); ++ttl) {
    const hop_answer a = probe_hop(*r, plan.target, ttl);
    if (a.kind == hop_answer::stopped) {
      end_run(*r, kNexthopResultPath, doc, "stopped", log_level::debug, "nexthop test: stopped");
      return;
    }
    // No entry is added to hops, as this probe never left.
    if (a.kind == hop_answer::not_sent) {
      outcome = "probe not sent: " + a.error;
      break;
    }
    Json::Value hop(Json::objectValue);
    hop["hop"] = ttl;
    hop["address"] = Json::Value(Json::nullValue);
    if (a.kind == hop_answer::none) {
      doc["hops"].append(hop);
      log_line(log_level::debug, "nexthop test: hop " + std::to_string(ttl) + " no answer");
      continue;
    }
    hop["address"] = a.sender;
    hop["icmp"] = icmp_name(a.type, a.code);
    doc["hops"].append(hop);
    // The first hop that answers, not necessarily hop 1: if hop 1 is silent and hop 2 answers, hop
    // 2 is the next active hop. Later answers leave it alone.
    if (next_hop.empty()) {
      next_hop = a.sender;
      doc["next_active_hop"] = a.sender;
    }
    if (a.type == ICMP_TIME_EXCEEDED) {
      log_line(log_level::debug, "nexthop test: hop " + std::to_string(ttl) + " " + a.sender);
    } else if (a.type == ICMP_DEST_UNREACH && a.code == ICMP_PORT_UNREACH) {
      // Port unreachable comes from a host that received the datagram and has nothing listening on
      // that port, so it is the sign of arrival.
      outcome = what + " reached at hop " + std::to_string(ttl) + ", next active hop " + next_hop;
      level = log_level::debug;
      doc["reached"] = true;
    } else {
      // Any other ICMP answer ends the scan too, since a larger TTL would not get past it. A local
      // error arrives here as host unreachable, type 3 code 1.
      outcome = what + " unreachable at hop " + std::to_string(ttl) + " (ICMP type " +
                std::to_string(a.type) + " code " + std::to_string(a.code) + " from " + a.sender +
                ")";
    }
  }
  if (outcome.empty())
    outcome =
        what + " not reached in " + std::to_string(plan.max_hops) + " hops" +
        (next_hop.empty() ? std::string(", no hop answered") : ", next active hop " + next_hop);
  // The state is "done" whether or not the target was reached; "reached" and the log level tell
  // the difference.
  end_run(*r, kNexthopResultPath, doc, "done", level, "nexthop test: " + outcome);
}

}  // namespace

// The configuration and the gateway are looked up in the caller's thread, so their errors come
// back as the return code and no thread is started for them.
int Start_nexthop_udp_test() {
  touch_guard();
  tests &t = the_tests();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.closed) return VS_ESYS;
  if (t.nexthop && !t.nexthop->finished) return VS_EBUSY;
  // A finished run is still held until here; it is dropped before the new one is set up, so a
  // start that fails below leaves no run behind.
  t.nexthop.reset();
  nexthop_plan plan;
  if (int rc = nexthop_config(plan)) return rc;
  if (plan.is_gateway && !default_gateway(plan.target)) return VS_ENOGW;
  auto r = std::make_unique<run>();
  r->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // IP_RECVERR makes the kernel queue ICMP errors with their details on the socket, which
  // read_answer depends on.
  if (r->sock < 0 || setsockopt(r->sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0 ||
      !r->open_wake())
    return VS_ESYS;
  try {
    // The thread keeps a plain pointer to the run. Moving the unique_ptr into t.nexthop afterwards
    // does not move the run itself, so the pointer stays valid.
    r->thread = velto::quiet_thread(nexthop_scan, r.get(), plan);
  } catch (const std::system_error &) {
    return VS_ESYS;
  }
  t.nexthop = std::move(r);
  return VS_OK;
}

void Stop_nexthop_udp_test() {
  tests &t = the_tests();
  std::unique_ptr<run> r;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    // Only the hand-over happens under the lock; stopping and joining come after it is released,
    // so other callers need not wait for the thread to end. With no run held this does nothing.
    r = std::move(t.nexthop);
  }
  if (r) r->stop();  // the run's destructor joins
}
