#include "netlink.h"

#include <linux/netlink.h>
#include <netlink/errno.h>
#include <netlink/socket.h>

#include <cerrno>

namespace linkcfg {

int errno_of_nl(int nl_err) {
  switch (-nl_err) {
    case 0:
      return 0;
    case NLE_NOMEM:
      return -ENOMEM;
    case NLE_INVAL:
    case NLE_MISSING_ATTR:
      return -EINVAL;
    case NLE_RANGE:
      return -ERANGE;
    case NLE_EXIST:
      return -EEXIST;
    case NLE_NODEV:
    case NLE_OBJ_NOTFOUND:
      return -ENODEV;
    case NLE_OPNOTSUPP:
      return -EOPNOTSUPP;
    case NLE_PERM:
    case NLE_NOACCESS:
      return -EPERM;
    case NLE_BUSY:
      return -EBUSY;
    case NLE_AGAIN:
      return -EAGAIN;
    case NLE_AF_NOSUPPORT:
      return -EAFNOSUPPORT;
    case NLE_PROTO_MISMATCH:
      return -EPROTONOSUPPORT;
    default:
      return -EIO;
  }
}

route_socket::route_socket() {
  sk_ = nl_socket_alloc();
  if (!sk_) {
    status_ = -ENOMEM;
    return;
  }
  // libnl folds the kernel's errno into its own smaller set; keep the original code.
  nl_socket_modify_err_cb(sk_, NL_CB_CUSTOM, &route_socket::on_error, &kernel_err_);
  status_ = result(nl_connect(sk_, NETLINK_ROUTE));
}

route_socket::~route_socket() {
  if (sk_) nl_socket_free(sk_);
}

int route_socket::on_error(struct sockaddr_nl *, struct nlmsgerr *err, void *arg) {
  *static_cast<int *>(arg) = err->error;
  return NL_STOP;
}

int route_socket::result(int nl_err) {
  int kernel = kernel_err_;
  kernel_err_ = 0;
  if (nl_err >= 0) return 0;
  return kernel < 0 ? kernel : errno_of_nl(nl_err);
}

int route_socket::get_link(const char *name, link_ptr &out) {
  if (status_) return status_;
  kernel_err_ = 0;
  rtnl_link *link = nullptr;
  int err = result(rtnl_link_get_kernel(sk_, 0, name, &link));
  out.reset(err ? nullptr : link);
  if (err && link) rtnl_link_put(link);
  return err;
}

int route_socket::add_link(rtnl_link *link, int flags) {
  if (status_) return status_;
  kernel_err_ = 0;
  return result(rtnl_link_add(sk_, link, flags));
}

int route_socket::delete_link(rtnl_link *link) {
  if (status_) return status_;
  kernel_err_ = 0;
  return result(rtnl_link_delete(sk_, link));
}

int route_socket::change_link(rtnl_link *orig, rtnl_link *change) {
  if (status_) return status_;
  kernel_err_ = 0;
  return result(rtnl_link_change(sk_, orig, change, 0));
}

}  // namespace linkcfg
