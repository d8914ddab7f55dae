// The conditions of one WAN port as the device information gives them: its probe settings and its
// "nf_condition".
#ifndef VELTOSETUP_PORT_CONDITIONS_H
#define VELTOSETUP_PORT_CONDITIONS_H

#include <json/json.h>

#include <string>

#include "probe_settings.h"

namespace velto::setup {

struct port_conditions {
  unsigned max_load = 0;  // 0: none
  Json::Value condition{Json::objectValue};
  probe_settings probe;
};

// VS_OK, or VS_EFORMAT and out left alone; why, when given, says which member was refused
// (parse_probe_settings).
int parse_conditions(const Json::Value &port, port_conditions &out, std::string *why = nullptr);

}  // namespace velto::setup

#endif
