// The operations that need jsoncpp or the command bus live in a module of their own, which the
// library loads on the first call of one of them, so that a program that calls none (a listing, a
// VLAN request) loads neither. This is the table through which the library reaches them.
#ifndef LINKCFG_OPS_H
#define LINKCFG_OPS_H

#include <string>

// File name of the module, found in the folder that the library itself was loaded from.
#define LINKCFG_OPS_MODULE "liblinkcfg-ops.so.1"
#define LINKCFG_OPS_TABLE "linkcfg_ops_table_1"

struct linkcfg_ops {
  int (*setup_all_iface_by_config)(unsigned int);
  int (*bootup_dns)();
  int (*migrate_service_port_config)();
  int (*reset_service_port_config)();
  int (*gen_hw_port)(const char *const *);
  int (*migrate_network_config)(std::string);
  int (*get_ncsid_stat)(std::string &);
  int (*reconfig_ncsid)(std::string &, std::string);
  int (*remove_ncsi)(std::string &, std::string);
  int (*update_ncsi_by_ifname)(std::string &, std::string, std::string);
  int (*update_ncsi_by_portname)(std::string &, std::string, std::string);
};

// Named LINKCFG_OPS_TABLE in the module; its only exported symbol.
extern "C" const linkcfg_ops *linkcfg_ops_table_1();

#endif
