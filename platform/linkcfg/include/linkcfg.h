// linkcfg: the appliance's network interface library. VLAN interfaces, interface set-up from the
// device information file, the resolver configuration, the stored network and service-port
// configuration, and the requests to the NC-SI daemon. docs/linkcfg.md describes each operation.
//
// Every int-returning operation returns 0 on success or a negative errno code such as -ENODEV.
//
// Logging: the library holds easylogging++'s storage. A program that writes records itself includes
// <easylogging++.h> built with the library's ELPP_* definitions (the CMake target linkcfg_headers
// carries them) and never defines the storage of its own.
#ifndef LINKCFG_H
#define LINKCFG_H

#include <string>

// Registers the loggers "default" (to /var/log/network/linkcfg.log) and "other" (to standard
// error). tag names the calling program in every record.
void INITIALIZE_LOG(const char *tag);

// Separator text that a program writes as the first record of every run.
extern std::string SEPARATE_LINE;

// VLAN interface "<ifname>.<vid>" over ifname.
int add_vlanif(const char *ifname, unsigned short vid);
// Deletes the VLAN interface ifname; refuses (-EINVAL) an interface that is no VLAN.
int del_vlanif(const char *ifname);
// request 0x40000000: set every configured port's interface up. Other values are refused (-EINVAL).
int setup_all_iface_by_config(unsigned int request);
// Writes /etc/resolv.conf from the device information's "dns" servers.
int bootup_dns();
// The legacy service-port file service_port.conf becomes service_port.json.
int migrate_service_port_config();
// service_port.json is reset to the factory defaults of service_port.default.json.
int reset_service_port_config();
// Writes hw_port.json for the named ports (a null pointer or an empty, null-terminated list: every
// port of the device information file).
int gen_hw_port(const char *const *ports);
// Rewrites the device information file at path in the current layout.
int migrate_network_config(std::string path);

// Requests to the NC-SI daemon. The daemon's reply text becomes response; on a failure to reach the
// daemon, response says why.
int get_ncsid_stat(std::string &response);
int reconfig_ncsid(std::string &response, std::string config_path);
int remove_ncsi(std::string &response, std::string port_name);
int update_ncsi_by_ifname(std::string &response, std::string interface_name,
                          std::string device_info_path);
int update_ncsi_by_portname(std::string &response, std::string port_name,
                            std::string device_info_path);

#endif
