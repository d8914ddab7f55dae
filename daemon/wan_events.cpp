// The daemon's bus events: each gateway state or link change as JSON.
#include <json/json.h>

#include <string>

#include "extensions.h"
#include "wan_events.h"
#include "wmd_paths.h"

namespace velto::wmd {

// Each change of a gateway state, or of a link, as an event on the bus. Runs with the library's
// locks held: it builds the text and queues it, nothing more (publishing never waits for a
// subscriber). Set as the receiver only while events are on, so the bus library has cbus_publish.
void publish_wan_change(const wm_state_change &c, void *svc) {
  Json::Value ev(Json::objectValue);
  ev["ifname"] = c.ifname;
  ev["gateway"] = c.gateway;
  ev["old"] = c.from;
  ev["new"] = c.to;
  ev["reason"] = c.reason;
  ev["time"] = Json::Int64(c.time_ms);
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  const std::string text = Json::writeString(compact, ev);
  extensions().publish(static_cast<cbus_service *>(svc), c.link ? WMD_LINK_EVENT : WMD_STATE_EVENT,
                       text.data(), text.size());
}

}  // namespace velto::wmd
