// sbctl: sends one request to the NC-SI daemon through liblinkcfg, prints the daemon's response and
// exits with the request's status.
#include <linkcfg.h>
#include <velto/paths.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "trace.h"

namespace {

void usage() {
  std::puts("Usage: sbctl [command]");
  std::puts("command:");
  std::puts("        update_by_ifname <ifname>");
  std::puts("        update_by_portname <portname>");
  std::puts("        remove <portname>");
  std::puts("        reconfig <config_path>");
  std::puts("        reconfig");
  std::puts("        show");
}

void print_response(const std::string &response) {
  std::fwrite(response.data(), 1, response.size(), stdout);
  std::fputc('\n', stdout);
}

bool is(const char *word, const char *command) { return std::strcmp(word, command) == 0; }

}  // namespace

int main(int argc, char **argv) {
  INITIALIZE_LOG("NCSID");
  TRACE_SEPARATOR();
  TRACE_ENTER();

  std::string response;
  int ret = 0;
  const std::string device_info = VELTO_DEVICE_INFO_PATH;

  // Only the forms of the usage listing make a request; any other command line, three words after
  // the program name included, prints the listing.
  if (argc == 2 && is(argv[1], "show")) {
    ret = get_ncsid_stat(response);
    print_response(response);
  } else if (argc == 2 && is(argv[1], "reconfig")) {
    ret = reconfig_ncsid(response, device_info);
    print_response(response);
  } else if (argc == 3 && is(argv[1], "update_by_ifname")) {
    ret = update_ncsi_by_ifname(response, argv[2], device_info);
    print_response(response);
  } else if (argc == 3 && is(argv[1], "update_by_portname")) {
    ret = update_ncsi_by_portname(response, argv[2], device_info);
    print_response(response);
  } else if (argc == 3 && is(argv[1], "remove")) {
    ret = remove_ncsi(response, argv[2]);
    print_response(response);
  } else if (argc == 3 && is(argv[1], "reconfig")) {
    response = "no response";
    ret = reconfig_ncsid(response, argv[2]);
    print_response(response);
  } else {
    usage();
  }

  TRACE_EXIT(ret);
  return ret;
}
