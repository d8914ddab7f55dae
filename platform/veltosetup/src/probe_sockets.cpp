// The probe sockets that the entries of one device share, one per address family, the echo
// requests sent through them and the replies read from them.
#include <arpa/inet.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "monitor_internal.h"

namespace velto::setup {

namespace {

std::atomic<std::uint64_t> next_token{kFirstSocketToken};

// The target that a reply came from; null for none of them.
probe_target *target_of(iface_entry &e, const net_addr &from) {
  for (auto &t : e.targets)
    if (same_addr(t.addr, from)) return &t;
  return nullptr;
}

// The entry's probe sockets by address family.
int family_slot(int family) { return family == AF_INET6 ? 1 : 0; }
const int kSlotFamily[2] = {AF_INET, AF_INET6};

bool uses_family(const iface_entry &e, int slot) {
  return std::any_of(e.targets.begin(), e.targets.end(),
                     [&](const probe_target &t) { return family_slot(t.addr.family) == slot; });
}

// The probe sockets that entries share: one per device and address family.
std::string socket_key(const iface_entry &e, int slot) { return e.name + (slot ? "/6" : "/4"); }

}  // namespace

// A fresh socket of the family in ps, bound to the entry's device; false and `why` says why not.
// Call with lock and the entry's lock held.
bool monitor::bind_probe(probe_socket &ps, iface_entry &e, int slot, std::string &why) {
  if (ps.sock.fd >= 0) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, ps.sock.fd, nullptr);
    close_icmp_socket(ps.sock);
  }
  icmp_socket s = open_icmp_socket(kSlotFamily[slot]);
  if (s.fd < 0) {
    why = std::string("unavailable: ") + strerror(errno);
    return false;
  }
  if (int err = bind_icmp_socket(s, e.name)) {
    close_icmp_socket(s);
    why = std::string("unavailable: SO_BINDTODEVICE: ") + strerror(err);
    return false;
  }
  if (!watch(s.fd, ps.token)) {
    int err = errno;
    close_icmp_socket(s);
    why = std::string("unavailable: epoll: ") + strerror(err);
    return false;
  }
  s.scope_id = static_cast<unsigned>(e.last.ifindex);  // the zone of link-local targets
  ps.sock = s;
  ps.ifindex = e.last.ifindex;
  return true;
}

// The entry joins the probe sockets of its device for the families of its targets, made (or made
// anew, for a device made anew) when needed. The probe status names their kinds, or why one could
// not be had. Call with lock and the entry's lock held.
void monitor::open_probe(iface_entry &e) {
  close_probe(e);
  std::string kinds, failed;
  for (int f = 0; f < 2; ++f) {
    if (!uses_family(e, f)) continue;
    const std::string key = socket_key(e, f);
    std::unique_ptr<probe_socket> &slot = sockets[key];
    if (!slot) {
      slot = std::make_unique<probe_socket>();
      slot->key = key;
      slot->token = next_token++;
      by_token[slot->token] = slot.get();
    }
    probe_socket &ps = *slot;
    std::string why;
    if ((ps.sock.fd < 0 || ps.ifindex != e.last.ifindex) && !bind_probe(ps, e, f, why)) {
      if (failed.empty()) failed = why;
      if (ps.users.empty()) {
        by_token.erase(ps.token);
        sockets.erase(key);
      }
      continue;
    }
    ps.users[e.cookie] = &e;
    e.sock[f] = &ps;
    const std::string kind = ps.sock.kind();
    if (kinds.find(kind) == std::string::npos) kinds += (kinds.empty() ? "" : ", ") + kind;
  }
  e.probe_status = failed.empty() ? kinds : failed;
}

// The entry leaves its probe sockets; the last one out closes each. Call with lock and the
// entry's lock held.
void monitor::close_probe(iface_entry &e) {
  for (probe_socket *&slot : e.sock) {
    probe_socket *ps = slot;
    if (!ps) continue;
    slot = nullptr;
    ps->users.erase(e.cookie);
    if (!ps->users.empty()) continue;
    if (ps->sock.fd >= 0) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, ps->sock.fd, nullptr);
      close_icmp_socket(ps->sock);
    }
    by_token.erase(ps->token);
    sockets.erase(ps->key);
  }
}

bool sockets_stale(const iface_entry &e) {
  for (int f = 0; f < 2; ++f)
    if (uses_family(e, f) != (e.sock[f] && e.sock[f]->sock.fd >= 0)) return true;
  return false;
}

// Keeps the probe sockets in step with the device and the targets: none while the device is
// absent, fresh ones for a device made anew. Call with lock and the entry's lock held.
void monitor::refresh_probe(iface_entry &e, bool remade) {
  if (!e.last.present) {
    close_probe(e);
    e.probe_status = "unavailable: interface absent";
  } else if (remade || sockets_stale(e)) {
    open_probe(e);
  }
}

// Sends the entry's next probe to each of its targets. Call with lock and the entry's lock held.
void monitor::probe(iface_entry &e, notes &out) {
  const mono_clock::time_point first = mono_clock::now();
  e.next_probe = next_on_grid(first, interval_of(e));
  std::string error;
  for (auto &t : e.targets) {
    // A target of a family without a socket is not probed (the status says why), nor judged.
    const probe_socket *ps = e.sock[family_slot(t.addr.family)];
    if (!ps || ps->sock.fd < 0) continue;
    const std::uint16_t seq = e.next_seq++;
    const mono_clock::time_point sent = mono_clock::now();
    std::int64_t sent_ns = 0;
    if (int err = send_echo(ps->sock, t.addr, seq, e.cookie, sent_ns)) {
      if (error.empty()) error = strerror(err);
      t.window.add_lost(seq, sent);
      judge_settled(e, t, sent, out);
    } else {
      t.window.add(seq, sent, sent_ns);
    }
  }
  e.probe_error = error;
}

// Settles the probes whose replies are queued, by the kernel's time of arrival: a reply that took
// the timeout or longer settles its probe as lost. Call with lock held, no entry's lock.
void monitor::drain(probe_socket &ps, mono_clock::time_point now, notes &out) {
  if (ps.sock.fd < 0) return;
  for (int i = 0; i < 256; ++i) {  // bounded, so that a flood cannot hold the others up
    echo_reply r;
    int rc = read_echo(ps.sock, r);
    if (rc < 0) break;
    if (rc == 0) continue;
    auto user = ps.users.find(r.cookie);
    if (user == ps.users.end()) continue;
    iface_entry &e = *user->second;
    std::lock_guard<std::mutex> hold(e.lock);
    probe_target *t = target_of(e, r.from);
    if (!t) continue;
    mono_clock::time_point sent;
    std::int64_t sent_ns = 0;
    if (!t->window.sent_at(r.seq, sent, sent_ns)) continue;
    double rtt_ms = static_cast<double>(r.received_ns - sent_ns) / 1e6;
    if (!sent_ns || rtt_ms < 0)  // the real-time clock was set meanwhile
      rtt_ms = std::chrono::duration<double, std::milli>(now - sent).count();
    if (rtt_ms >= e.settings.timeout_ms)
      t->window.lose(r.seq);
    else
      t->window.answer(r.seq, rtt_ms);
    judge_settled(e, *t, now, out);
    reschedule(e);
  }
}

}  // namespace velto::setup
