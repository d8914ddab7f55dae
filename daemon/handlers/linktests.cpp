// Start the next-hop and regional-link ping tests of the WAN setup library.
#include "envelope.h"
#include "members.h"
#include "velto_wmd.h"

void Nexthop_Ping_Test(request &rq) {
  rq.ret = Start_nexthop_udp_test();
  rq.answer_library(rq.ret);
}

void Rglink_Ping_Test(request &rq) {
  // Only a string names a port; any other value is refused by asCString.
  const Json::Value rglink = rq.root.get("rglink", "0");
  const int port = leading_int(rglink.asCString());
  if (port == 0) {
    rq.answer("No specified rglink port number.", WMD_ERR_NOT_FOUND);
    return;
  }
  rq.ret = Start_rglink_ping_test(port);
  rq.answer_library(rq.ret);
}
