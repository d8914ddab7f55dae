// ICMP echo sockets: a ping socket where net.ipv4.ping_group_range lets the process have one, else
// a raw socket (root or CAP_NET_RAW).
#ifndef VELTOSETUP_ICMP_H
#define VELTOSETUP_ICMP_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltosetup_detail {

struct icmp_socket {
  int fd = -1;
  bool raw = false;
  std::uint16_t id = 0;      // a raw socket's echo identifier; the kernel picks a ping socket's
  std::uint64_t cookie = 0;  // in every request of the socket: replies to others are told apart

  const char *kind() const { return raw ? "raw socket" : "ping socket"; }
};

// Non-blocking and close-on-exec, with kernel receive time stamps. fd -1 and errno set when neither
// kind can be had. A raw socket gets an identifier of its own and a filter that lets only the
// replies to it through.
icmp_socket open_icmp_socket();
// Probes leave through ifname only, whatever the routes say. 0 or an errno value.
int bind_icmp_socket(const icmp_socket &s, const std::string &ifname);
void close_icmp_socket(icmp_socket &s);

// Nanoseconds on the real-time clock, which the kernel's receive time stamps use.
std::int64_t wall_ns();

// 0 or an errno value. sent_ns: the real-time clock read right before the datagram left.
int send_echo(const icmp_socket &s, in_addr to, std::uint16_t seq, std::int64_t &sent_ns);
// Reads one datagram: 1 and its sequence number when it is an echo reply to this socket from
// `from`, 0 for anything else, -1 when nothing is queued. received_ns: when the kernel took it in
// (its time stamp), else the clock when it was read.
int read_echo_reply(const icmp_socket &s, in_addr from, std::uint16_t &seq,
                    std::int64_t &received_ns);

// The same without the times.
inline int send_echo(const icmp_socket &s, in_addr to, std::uint16_t seq) {
  std::int64_t sent_ns;
  return send_echo(s, to, seq, sent_ns);
}
inline int read_echo_reply(const icmp_socket &s, in_addr from, std::uint16_t &seq) {
  std::int64_t received_ns;
  return read_echo_reply(s, from, seq, received_ns);
}

std::string ntoa(in_addr a);

}  // namespace veltosetup_detail

#endif
