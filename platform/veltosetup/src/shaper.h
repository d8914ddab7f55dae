// Egress shaping of the monitored devices: a token bucket (TBF) root qdisc set over rtnetlink.
#ifndef VELTOSETUP_SHAPER_H
#define VELTOSETUP_SHAPER_H

#include <string>

namespace velto::setup {

// TBF takes the rate as 32-bit bytes per second (signed, for libnl-route).
constexpr unsigned long kMaxShapingKbit = 17179869;

struct shaping_status {
  unsigned long rate_kbit = 0;
  bool applied = false;
  std::string reason;  // why not, when not applied
};

// Shaping is claimed by started objects (owner: the object's identity), per device; the latest
// claim with a rate other than 0 is in force on the device. Loopback devices are never shaped.
// VS_OK (also for loopback and for a rate of 0, which shapes nothing), VS_ENOENT when the device
// does not exist, VS_ESHAPE when the kernel refused the qdisc. The claim stays in every case.
int shaper_claim(const std::string &dev, const void *owner, unsigned long kbit);
// Drops the claim: the claim in force before it comes back, or with none left the qdisc goes.
void shaper_release(const std::string &dev, const void *owner);
// Devices made anew get the claim in force again: the shaper observes the monitor's changes.
// The owner's claim as it stands; false when it has none.
bool shaper_status(const void *owner, shaping_status &out);

}  // namespace velto::setup

#endif
