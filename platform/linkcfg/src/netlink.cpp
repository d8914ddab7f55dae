/*
 * Builds route netlink requests in a fixed buffer, sends them to the kernel and turns the answers
 * into 0 or a negative errno. Each socket operation fills a request and passes it to exchange,
 * which numbers it, sends it and reads until the acknowledgement or an error with that number
 * arrives. A link message met on the way is decoded by parse_link. The sequence counter and the
 * stored status belong to the socket object and are used without a lock, so one object must not
 * run two operations at once.
 */
#include "netlink.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linkcfg {

namespace {

// A request under construction: header, interface message, attributes (nested ones included).
class request {
 public:
  request(unsigned short type, unsigned short flags) {
    std::memset(buf_, 0, sizeof buf_);
    hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    hdr()->nlmsg_type = type;
    // NLM_F_ACK makes the kernel confirm success as well; exchange relies on that message to know
    // when to stop reading.
    hdr()->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
    ifi()->ifi_family = AF_UNSPEC;
  }
  nlmsghdr *hdr() { return reinterpret_cast<nlmsghdr *>(buf_); }
  ifinfomsg *ifi() { return static_cast<ifinfomsg *>(NLMSG_DATA(hdr())); }

  // Appends one attribute at the aligned end of the message. rta_len holds the unpadded size while
  // nlmsg_len grows by the padded one: a 2-byte VLAN id gives rta_len 6 and adds 8. The room left
  // in buf_ is not checked, so callers must keep the whole message within it.
  void put(unsigned short type, const void *data, size_t len) {
    rtattr *rta = tail();
    rta->rta_type = type;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    if (len) std::memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
  // The terminating NUL is part of the payload.
  void put_text(unsigned short type, const char *text) { put(type, text, std::strlen(text) + 1); }
  // Offset of the nest's attribute, for end_nest.
  size_t begin_nest(unsigned short type) {
    const size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    put(static_cast<unsigned short>(type | NLA_F_NESTED), nullptr, 0);
    return at;
  }
  // Stretches the nest over everything appended since begin_nest, so inner nests are closed before
  // outer ones. For "eth0.100" in add_vlan the info nest starts at 56 and the data nest at 72;
  // with the message ending at 84 their lengths become 28 and 12.
  void end_nest(size_t at) {
    auto *rta = reinterpret_cast<rtattr *>(buf_ + at);
    rta->rta_len = static_cast<unsigned short>(hdr()->nlmsg_len - at);
  }

 private:
  rtattr *tail() { return reinterpret_cast<rtattr *>(buf_ + NLMSG_ALIGN(hdr()->nlmsg_len)); }
  alignas(nlmsghdr) char buf_[512];
};

void parse_link(const nlmsghdr *msg, link_info &out) {
  const auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(msg));
  // Starts from a blank record, so that attributes absent from this message do not keep older
  // values.
  out = link_info();
  out.index = ifi->ifi_index;
  out.flags = ifi->ifi_flags;
  int len = static_cast<int>(msg->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *ifi));
  for (const rtattr *rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    if (rta->rta_type == IFLA_ADDRESS) {
      const auto *bytes = static_cast<const unsigned char *>(RTA_DATA(rta));
      out.address.assign(bytes, bytes + RTA_PAYLOAD(rta));
    } else if (rta->rta_type == IFLA_LINKINFO) {
      int inner = static_cast<int>(RTA_PAYLOAD(rta));
      for (const rtattr *i = static_cast<const rtattr *>(RTA_DATA(rta)); RTA_OK(i, inner);
           i = RTA_NEXT(i, inner))
        if (i->rta_type == IFLA_INFO_KIND) {
          const auto *kind = static_cast<const char *>(RTA_DATA(i));
          // strnlen stops at the NUL but never reads past the payload if there is none.
          out.kind.assign(kind, strnlen(kind, RTA_PAYLOAD(i)));
        }
    }
  }
}

}  // namespace

bool is_ifname(const std::string &text) {
  if (text.empty() || text.size() > 15 || text == "." || text == "..") return false;
  for (unsigned char c : text)
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) return false;
  return true;
}

route_socket::route_socket() {
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) {
    status_ = -errno;
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // After a failed bind the descriptor stays open for the destructor to close; the stored status
  // keeps exchange from using it.
  if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) status_ = -errno;
}

route_socket::~route_socket() {
  if (fd_ >= 0) close(fd_);
}

int route_socket::exchange(void *buf, unsigned int len, link_info *out) {
  if (status_) return status_;
  auto *hdr = static_cast<nlmsghdr *>(buf);
  hdr->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = sendto(fd_, buf, len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  if (static_cast<size_t>(n) != len) return -EIO;

  alignas(nlmsghdr) char reply[32768];
  for (;;) {
    do {
      // With MSG_TRUNC recv returns the datagram's full length even when it exceeds the buffer,
      // which is what makes the size test below work.
      n = recv(fd_, reply, sizeof reply, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    // Link messages without VF details (not asked for) fit; a cut one would read as no answer.
    if (static_cast<size_t>(n) > sizeof reply) return -EMSGSIZE;
    int left = static_cast<int>(n);
    for (auto *msg = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_seq != seq_) continue;  // an answer to an earlier request
      if (msg->nlmsg_type == NLMSG_ERROR) {
        if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EIO;
        return static_cast<const nlmsgerr *>(NLMSG_DATA(msg))->error;  // 0: the acknowledgement
      }
      if (msg->nlmsg_type == NLMSG_DONE) return 0;
      // Reading goes on after the link message, since the acknowledgement that ends the exchange
      // is still to come.
      if (msg->nlmsg_type == RTM_NEWLINK && out &&
          msg->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
        parse_link(msg, *out);
    }
  }
}

int route_socket::get_link(const char *name, link_info &out) {
  request req(RTM_GETLINK, 0);
  req.put_text(IFLA_IFNAME, name);
  link_info found;
  int err = exchange(req.hdr(), req.hdr()->nlmsg_len, &found);
  // An acknowledgement without a link message leaves index at 0, which counts as no such device.
  // The caller's out is written only on success.
  if (!err && found.index <= 0) err = -ENODEV;
  if (!err) out = std::move(found);
  return err;
}

int route_socket::add_vlan(const char *name, int parent, unsigned short vid) {
  request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  const unsigned int link = static_cast<unsigned int>(parent);
  req.put(IFLA_LINK, &link, sizeof link);
  req.put_text(IFLA_IFNAME, name);
  const size_t info = req.begin_nest(IFLA_LINKINFO);
  req.put_text(IFLA_INFO_KIND, "vlan");
  const size_t data = req.begin_nest(IFLA_INFO_DATA);
  req.put(IFLA_VLAN_ID, &vid, sizeof vid);
  req.end_nest(data);
  req.end_nest(info);
  return exchange(req.hdr(), req.hdr()->nlmsg_len, nullptr);
}

int route_socket::delete_link(int index) {
  request req(RTM_DELLINK, 0);
  req.ifi()->ifi_index = index;
  return exchange(req.hdr(), req.hdr()->nlmsg_len, nullptr);
}

int route_socket::set_up(int index) {
  request req(RTM_NEWLINK, 0);
  req.ifi()->ifi_index = index;
  req.ifi()->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the interface's other flags stay as they are.
  req.ifi()->ifi_change = IFF_UP;
  return exchange(req.hdr(), req.hdr()->nlmsg_len, nullptr);
}

}  // namespace linkcfg
