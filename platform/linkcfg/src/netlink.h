// Route netlink through libnl-route, with the kernel's own errno codes as results.
#ifndef LINKCFG_NETLINK_H
#define LINKCFG_NETLINK_H

#include <netlink/route/link.h>

#include <memory>

namespace linkcfg {

struct link_put {
  void operator()(rtnl_link *link) const { rtnl_link_put(link); }
};
using link_ptr = std::unique_ptr<rtnl_link, link_put>;

// One route netlink socket. Every operation returns 0 or a negative errno: the code the kernel
// answered with, or libnl's own failure turned into the nearest errno.
class route_socket {
 public:
  route_socket();
  ~route_socket();
  route_socket(const route_socket &) = delete;
  route_socket &operator=(const route_socket &) = delete;

  // 0 once connected; the code of the failed connect otherwise.
  int status() const { return status_; }

  int get_link(const char *name, link_ptr &out);
  int add_link(rtnl_link *link, int flags);
  int delete_link(rtnl_link *link);
  int change_link(rtnl_link *orig, rtnl_link *change);

 private:
  static int on_error(struct sockaddr_nl *, struct nlmsgerr *err, void *arg);
  int result(int nl_err);

  struct nl_sock *sk_ = nullptr;
  int status_ = 0;
  int kernel_err_ = 0;
};

// errno for a libnl error code (negative in, negative out).
int errno_of_nl(int nl_err);

}  // namespace linkcfg

#endif
