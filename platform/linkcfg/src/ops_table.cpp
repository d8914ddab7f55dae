// The module's table. Its definitions of the public operation names are local to the module (its
// version script), so they never bind to the library's forwarding functions of the same names.
#include "linkcfg.h"
#include "ops.h"

extern "C" const linkcfg_ops *linkcfg_ops_table_1() {
  static const linkcfg_ops kTable = {
      setup_all_iface_by_config, bootup_dns,     migrate_service_port_config,
      reset_service_port_config, gen_hw_port,    migrate_network_config,
      get_ncsid_stat,            reconfig_ncsid, remove_ncsi,
      update_ncsi_by_ifname,     update_ncsi_by_portname,
  };
  return &kTable;
}
