#include "icmp.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "datagram.h"
#include "netdev.h"

namespace velto::setup {

namespace {

constexpr std::size_t kHeaderLen = 8;
constexpr std::size_t kPacketLen = kHeaderLen + sizeof(std::uint64_t);  // header and cookie

}  // namespace

std::uint64_t random_cookie() {
  std::uint64_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v))
    v = static_cast<std::uint64_t>(getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&v);
  return v;
}

namespace {

// Identifiers of this process's raw sockets, distinct from one another.
std::uint16_t next_raw_id() {
  static std::atomic<std::uint16_t> next{static_cast<std::uint16_t>(random_cookie())};
  return next.fetch_add(1);
}

uint16_t checksum(const unsigned char *data, std::size_t len) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2)
    sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len & 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Lets only the echo replies of type reply_type with identifier id reach a raw socket, so that
// the many others cost the kernel, not us. On a raw IPv4 socket the ICMP message follows the IP
// header, whose length the filter loads first; a raw ICMPv6 socket gets the message alone.
bool attach_reply_filter(int fd, unsigned reply_type, std::uint16_t id, bool after_ip_header) {
  const unsigned short at = after_ip_header ? BPF_IND : BPF_ABS;
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // x = IP header length
      BPF_STMT(BPF_LD | BPF_B | at, 0),        // ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, reply_type, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | at, 4),  // echo identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const unsigned skip = after_ip_header ? 0 : 1;
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0] - skip), code + skip};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

// A raw ICMP socket sees every ICMP packet of the namespace.
bool filter_replies(int fd, std::uint16_t id) {
  return attach_reply_filter(fd, ICMP_ECHOREPLY, id, true);
}

// The kernel's type filter keeps out the neighbour discovery and the rest; the socket filter,
// the replies to others.
bool filter_replies6(int fd, std::uint16_t id) {
  icmp6_filter types;
  ICMP6_FILTER_SETBLOCKALL(&types);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &types);
  if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types) != 0) return false;
  return attach_reply_filter(fd, ICMP6_ECHO_REPLY, id, false);
}

}  // namespace

std::string ntoa(in_addr a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string ntoa(const net_addr &a) {
  if (a.family == AF_INET) return ntoa(a.v4);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a.v6, text, sizeof text);
  return text;
}

std::int64_t wall_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// A raw socket with an echo identifier of its own and a filter that lets only replies to it in.
void open_raw(icmp_socket &s, int protocol, bool (*filter)(int, std::uint16_t)) {
  s.fd = socket(s.family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (s.fd < 0) return;
  const int on = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  s.raw = true;
  s.id = next_raw_id();
  if (!filter(s.fd, s.id)) {
    int err = errno;
    close_icmp_socket(s);
    errno = err;
  }
}

}  // namespace

icmp_socket open_icmp_socket(int family) {
  icmp_socket s;
  s.family = family;
  s.cookie = random_cookie();
  if (family == AF_INET6) {
    open_raw(s, IPPROTO_ICMPV6, filter_replies6);
    return s;
  }
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s.fd >= 0) {
    // Without time stamps the reply's time is when it is read: later, never wrong.
    const int on = 1;
    setsockopt(s.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return s;
  }
  open_raw(s, IPPROTO_ICMP, filter_replies);
  return s;
}

int bind_icmp_socket(const icmp_socket &s, const std::string &ifname) {
  if (setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                 static_cast<socklen_t>(ifname.size())) != 0)
    return errno;
  return 0;
}

void close_icmp_socket(icmp_socket &s) {
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
}

int send_echo(const icmp_socket &s, const net_addr &to, std::uint16_t seq, std::uint64_t cookie,
              std::int64_t &sent_ns) {
  if (to.family != s.family) return EAFNOSUPPORT;
  const unsigned char type = s.family == AF_INET6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
  unsigned char packet[kPacketLen] = {type,
                                      0,
                                      0,
                                      0,
                                      static_cast<unsigned char>(s.id >> 8),
                                      static_cast<unsigned char>(s.id),
                                      static_cast<unsigned char>(seq >> 8),
                                      static_cast<unsigned char>(seq)};
  memcpy(packet + kHeaderLen, &cookie, sizeof cookie);
  if (s.family == AF_INET6) {
    // The kernel fills in the ICMPv6 checksum, which covers the IPv6 addresses.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = to.v6;
    if (is_link_local(to)) addr.sin6_scope_id = s.scope_id;
    sent_ns = wall_ns();
    if (sendto(s.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) <
        0)
      return errno;
    return 0;
  }
  uint16_t sum = checksum(packet, sizeof packet);  // a ping socket fills in its own
  memcpy(packet + 2, &sum, 2);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = to.v4;
  sent_ns = wall_ns();
  if (sendto(s.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
    return errno;
  return 0;
}

int read_echo(const icmp_socket &s, echo_reply &out) {
  datagram<512, CMSG_SPACE(sizeof(timespec)), sockaddr_storage> d;
  ssize_t n = d.receive(s.fd);
  // Another error is one the socket reported, and is read now.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  out.received_ns = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&d.msg); c; c = CMSG_NXTHDR(&d.msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.received_ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  if (!out.received_ns) out.received_ns = wall_ns();
  const bool v6 = s.family == AF_INET6;
  std::size_t off = s.raw && !v6 ? static_cast<std::size_t>(d.data[0] & 0x0f) * 4 : 0;
  if (static_cast<std::size_t>(n) < off + kPacketLen) return 0;
  const unsigned char *icmp = d.data + off;
  if (icmp[0] != (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY)) return 0;
  if (s.raw && static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]) != s.id) return 0;
  out.from = net_addr();
  if (v6) {
    if (d.sender.ss_family != AF_INET6) return 0;
    out.from.family = AF_INET6;
    sockaddr_in6 in6;
    memcpy(&in6, &d.sender, sizeof in6);
    out.from.v6 = in6.sin6_addr;
  } else {
    if (d.sender.ss_family != AF_INET) return 0;
    sockaddr_in in4;
    memcpy(&in4, &d.sender, sizeof in4);
    out.from.v4 = in4.sin_addr;
  }
  out.seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
  memcpy(&out.cookie, icmp + kHeaderLen, sizeof out.cookie);
  return 1;
}

}  // namespace velto::setup
