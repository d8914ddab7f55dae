// Start the next-hop and regional-link ping tests of the WAN setup library.
#include <veltosetup.h>

#include "commands.h"
#include "envelope.h"
#include "errors.h"
#include "members.h"

namespace velto::wmd {

namespace {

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

}  // namespace

// The commands' rows (commands.h). Each help text is a raw string, a source line for each of its
// lines; the argument lines begin with a tab.
// clang-format off
const cmd_entry Nexthop_Ping_Test_row = {
    "Nexthop_Ping_Test",
    R"(
    Nexthop_Ping_Test

    Description:
      Scan for next active hop.

    Arguments
	N/A

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Nexthop_Ping_Test_row, Nexthop_Ping_Test>,
    body_less::goes_on,
    handler_result::own,
};

const cmd_entry Rglink_Ping_Test_row = {
    "Rglink_Ping_Test",
    R"(
    Rglink_Ping_Test

    Description:
      Regional link ping test.

    Arguments
	rglink: regional link for pinging test

    Return:
      error: 0 (success)
      negative value (failed)
)",
    framed<Rglink_Ping_Test_row, Rglink_Ping_Test>,
    body_less::no_input_data,
    handler_result::own,
};
// clang-format on

}  // namespace velto::wmd
