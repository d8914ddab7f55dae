// The daemon's bus events of WAN changes.
#ifndef VELTO_WMD_WAN_EVENTS_H
#define VELTO_WMD_WAN_EVENTS_H

#include <veltosetup.h>

namespace velto::wmd {

// The WAN setup library's change receiver: each change as a WMD_STATE_EVENT or WMD_LINK_EVENT
// on the bus service svc.
void publish_wan_change(const wm_state_change &c, void *svc);

}  // namespace velto::wmd

#endif
