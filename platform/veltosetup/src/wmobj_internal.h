// The WAN setup library's object and what its files share: the API (wmobj.cpp), the conditions
// of the device information and the condition walk (conditions.cpp), the state (state_json.cpp).
#ifndef VELTOSETUP_WMOBJ_INTERNAL_H
#define VELTOSETUP_WMOBJ_INTERNAL_H

#include <atomic>
#include <memory>
#include <string>

#include <veltosetup.h>

#include "monitor.h"
#include "port_conditions.h"

struct WmObj::Impl {
  std::shared_ptr<velto::setup::iface_entry> entry;
  std::atomic<bool> started{false};
};

namespace velto::setup {

// The conditions of ifname's WAN port in the default device information: VS_OK, VS_ENOENT when
// it lists none, or why not. Within a condition walk the file is read once for all its looks.
int read_conditions(const std::string &ifname, port_conditions &out);
// Why the conditions of ifname's port were refused with rc, in words: the file's fault, or the
// port and the member at fault. Read afresh, so that only a refusal costs it.
std::string conditions_problem(const std::string &ifname, int rc);
// Puts the conditions in force on the entry.
void apply_conditions(iface_entry &e, const port_conditions &c);

}  // namespace velto::setup

#endif
