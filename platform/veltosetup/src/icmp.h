// ICMP echo sockets. IPv4: a ping socket where net.ipv4.ping_group_range lets the process have one,
// else a raw socket (root or CAP_NET_RAW). IPv6: a raw ICMPv6 socket.
#ifndef VELTOSETUP_ICMP_H
#define VELTOSETUP_ICMP_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "netdev.h"

namespace velto::setup {

struct icmp_socket {
  int fd = -1;
  int family = AF_INET;
  bool raw = false;
  // The device's index for IPv6 link-local destinations, set where the socket is bound.
  unsigned scope_id = 0;
  std::uint16_t id = 0;      // a raw socket's echo identifier; the kernel picks a ping socket's
  std::uint64_t cookie = 0;  // in every request of the socket: replies to others are told apart

  const char *kind() const { return raw ? "raw socket" : "ping socket"; }
};

// Random, for the cookies of echo requests.
std::uint64_t random_cookie();

// Non-blocking and close-on-exec, with kernel receive time stamps. fd -1 and errno set when no
// socket can be had. A raw socket gets an identifier of its own and filters that let only the
// echo replies to it through; an ICMPv6 one has the kernel fill in the checksums.
icmp_socket open_icmp_socket(int family = AF_INET);
// Probes leave through ifname only, whatever the routes say. 0 or an errno value.
int bind_icmp_socket(const icmp_socket &s, const std::string &ifname);
void close_icmp_socket(icmp_socket &s);

// Nanoseconds on the real-time clock, which the kernel's receive time stamps use.
std::int64_t wall_ns();

// An echo request carrying `cookie` (several senders may share a socket, each with a cookie of its
// own). 0 or an errno value. sent_ns: the real-time clock read right before the datagram left.
// `to` is of the socket's family.
int send_echo(const icmp_socket &s, const net_addr &to, std::uint16_t seq, std::uint64_t cookie,
              std::int64_t &sent_ns);

struct echo_reply {
  net_addr from;
  std::uint16_t seq = 0;
  std::uint64_t cookie = 0;
  std::int64_t received_ns = 0;  // the kernel's time stamp, else the clock when it was read
};
// Reads one datagram: 1 when it is an echo reply to this socket (its identifier, for a raw one),
// 0 for anything else, -1 when nothing is queued.
int read_echo(const icmp_socket &s, echo_reply &out);

// With the socket's own cookie.
inline int send_echo(const icmp_socket &s, in_addr to, std::uint16_t seq) {
  std::int64_t sent_ns;
  net_addr a;
  a.v4 = to;
  return send_echo(s, a, seq, s.cookie, sent_ns);
}
// 1 and its sequence number for an echo reply from `from` with the socket's own cookie, else as
// read_echo.
inline int read_echo_reply(const icmp_socket &s, in_addr from, std::uint16_t &seq) {
  echo_reply r;
  int rc = read_echo(s, r);
  if (rc == 1 &&
      (r.from.family != AF_INET || r.from.v4.s_addr != from.s_addr || r.cookie != s.cookie))
    return 0;
  if (rc == 1) seq = r.seq;
  return rc;
}

std::string ntoa(in_addr a);
std::string ntoa(const net_addr &a);

}  // namespace velto::setup

#endif
