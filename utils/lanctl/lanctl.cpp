// lanctl: runs one interface-configuration operation of liblinkcfg and exits with its status.
#include <linkcfg.h>
#include <velto/paths.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "trace.h"

namespace {

// Printed by the listing both as the library's update date and as this tool's version.
const char *const kVersionDate = "20200826";
// Asks liblinkcfg to set every configured port's interface up.
constexpr unsigned int kSetupRequest = 0x40000000u;

}  // namespace

// The handlers are static rather than in the anonymous namespace, and __migrate_network_config
// keeps its name: a traced handler's records carry its signature as the compiler spells it, so a
// namespace or another name would change those records.
static int cmd_add_vlanif(const char *const *args) {
  // atoi, then the low 16 bits: no range check, the library judges the identifier.
  return add_vlanif(args[0], static_cast<unsigned short>(std::atoi(args[1])));
}

static int cmd_remove_vlanif(const char *const *args) { return del_vlanif(args[0]); }

static int start_iface_config(const char *const *) {
  TRACE_ENTER();
  int ret = setup_all_iface_by_config(kSetupRequest);
  TRACE_EXIT(ret);
  return ret;
}

static int cmd_bootup_dns(const char *const *) { return bootup_dns(); }

static int cmd_migrate_service_port_config(const char *const *) {
  return migrate_service_port_config();
}

static int cmd_reset_service_port_conf(const char *const *) { return reset_service_port_config(); }

// Serves both migrate_network_config (no argument: the default file) and
// migrate_network_config_by_path (its argument, whatever text it holds).
static int __migrate_network_config(const char *const *args) {
  TRACE_ENTER();
  // Without an argument, args points at the null that ends argv, so args[0] is null and the
  // default path is taken. An empty argument is not null and is passed on as it stands.
  const char *path = args && args[0] ? args[0] : VELTO_DEVICE_INFO_PATH;
  int ret = migrate_network_config(std::string(path));
  TRACE_EXIT(ret);
  return ret;
}

namespace {

struct lanctl_cmd {
  const char *name;
  int (*handler)(const char *const *args);
  // Exact number of words required after the command name. Handlers index args up to this count
  // without checking, so it must cover each element they read unconditionally.
  std::int32_t argc;
  const char *usage;
};

// Searched and listed in this order.
const lanctl_cmd kCmdTbl[] = {
    {"add_vlanif", cmd_add_vlanif, 2, "<interface> <vlanID>"},
    {"remove_vlanif", cmd_remove_vlanif, 1, "<interface>"},
    {"start_iface_config", start_iface_config, 0, "(No Argument)"},
    {"bootup_dns", cmd_bootup_dns, 0, "(No Argument)"},
    {"migrate_service_port_config", cmd_migrate_service_port_config, 0, "(No Argument)"},
    {"reset_service_port_conf", cmd_reset_service_port_conf, 0, "(No Argument)"},
    {"gen_hw_port", gen_hw_port, 0, "(No Argument)"},
    {"migrate_network_config", __migrate_network_config, 0, "(No Argument)"},
    {"migrate_network_config_by_path", __migrate_network_config, 1, "<path>"},
};

void print_listing(const char *prog) {
  std::printf("Library update date: %s\n", kVersionDate);
  std::printf("UTIL version: lanctl-%s\n", kVersionDate);
  std::puts("Usage: lanctl [command]");
  std::puts("command:");
  for (const auto &cmd : kCmdTbl) std::printf("%s %s %s\n", prog, cmd.name, cmd.usage);
}

}  // namespace

int main(int argc, char **argv) {
  // Comes before the first trace record, because it sets up the loggers that the records are
  // written to.
  INITIALIZE_LOG("MAIN");
  TRACE_SEPARATOR();
  TRACE_ENTER();

  int ret = 0;
  bool matched = false;
  // The argc test keeps argv[1] from being read when no command was given, and matched ends the
  // search after the first entry with that name.
  for (const lanctl_cmd *cmd = kCmdTbl; argc > 1 && !matched && cmd != std::end(kCmdTbl); ++cmd) {
    if (std::strcmp(argv[1], cmd->name) != 0) continue;
    matched = true;
    // The program and command names are not counted: "lanctl add_vlanif eth0 100" has argc 4,
    // which leaves the 2 that the entry asks for. On a mismatch the handler is not run and ret
    // stays 0.
    if (argc - 2 == cmd->argc)
      ret = cmd->handler(&argv[2]);
    else
      std::printf("Usage: %s %s %s\n", argv[0], cmd->name, cmd->usage);
  }
  // Reached with no command or an unknown one. argv[0] is null when argc is 0, hence the fixed
  // name.
  if (!matched) print_listing(argc > 0 ? argv[0] : "lanctl");

  TRACE_EXIT(ret);
  return ret;
}
