// A program that links the libraries velto_wmd links, uses each once so that their start-up work
// is done, then stops itself (SIGSTOP) so that its resident memory can be read. The baseline of
// the daemon's memory figure.
#include <ctlbus.h>
#include <json/json.h>
#include <veltosetup.h>

#include <signal.h>

#include <cstdio>
#include <string>

int main() {
  const char *text = cbus_strerror(CBUS_OK);
  // The WAN setup library (or its double, which reads its script here) is called once.
  const std::string prefix = check_file_size(log_target);
  Json::Value v(Json::objectValue);
  v["status"] = text;
  const std::string reply = Json::StyledWriter().write(v);
  if (reply.empty() || !prefix.empty()) return 1;
  raise(SIGSTOP);
  return 0;
}
