/*
 * Reads the probe settings first and "nf_condition" second into one local value, so that a refusal
 * of either returns before out is assigned.
 */
#include "port_conditions.h"

#include <veltosetup.h>

#include "json_member.h"

namespace velto::setup {

int parse_conditions(const Json::Value &port, port_conditions &out, std::string *why) {
  port_conditions c;
  if (int rc = parse_probe_settings(member(port, "gateway_probe"), c.probe, why)) return rc;
  if (const Json::Value *nf = member(port, "nf_condition")) {
    if (!nf->isObject()) {
      if (why) *why = "\"nf_condition\" is " + value_text(*nf) + ", allowed an object, default {}";
      return VS_EFORMAT;
    }
    if (const Json::Value *m = member(*nf, "max_load")) {
      // A given 0 is refused, so a max_load of 0 in the result means that the member was absent.
      if (!m->isUInt() || m->asUInt() < 1 || m->asUInt() > 100) {
        if (why)
          *why = "\"nf_condition\" \"max_load\" is " + value_text(*m) +
                 ", allowed an integer from 1 to 100, default none";
        return VS_EFORMAT;
      }
      c.max_load = m->asUInt();
    }
    c.condition = *nf;
  }
  out = c;
  return VS_OK;
}

}  // namespace velto::setup
